// Registration of the toolkit's back-ends: the key managers "softkms" and
// "sshagentkms" and the certificate service "softcas".
//
// Called once from each program's entry, before anything looks a back-end
// up. Registration only stores constructors: it opens no connection and
// loads no library. Safe to call more than once.
#ifndef TREL_CRYPTO_BUILTINS_BUILTINS_H_
#define TREL_CRYPTO_BUILTINS_BUILTINS_H_

namespace trel::crypto {

void RegisterBuiltins();

}  // namespace trel::crypto

#endif  // TREL_CRYPTO_BUILTINS_BUILTINS_H_
