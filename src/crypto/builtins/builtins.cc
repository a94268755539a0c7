/*
 * Runs the Register function of each built-in back-end, key managers first, then the certificate
 * service.
 */
#include "crypto/builtins/builtins.h"

#include "crypto/cas/softcas/softcas.h"
#include "crypto/kms/softkms/softkms.h"
#include "crypto/kms/sshagentkms/sshagentkms.h"

namespace trel::crypto {

void RegisterBuiltins() {
  kms::softkms::Register();
  kms::sshagentkms::Register();
  cas::softcas::Register();
}

}  // namespace trel::crypto
