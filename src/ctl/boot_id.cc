#include <fmt/format.h>

#include "base/file.h"
#include "base/uuid.h"
#include "ctl/commands.h"

namespace trel::ctl {

base::Result<std::string> getBootID(const SessionPaths& paths) {
  std::string path = paths.kernel_boot_id;
  // A container shares the host's kernel boot ID with its siblings, so it
  // keeps one of its own, made once per boot of the container (/run is
  // emptied at every boot).
  if (base::Stat(paths.container_marker).ok()) {
    path = paths.container_boot_id;
    if (!base::Stat(path).ok()) {
      if (base::Status s = base::MkdirAll(paths.run_dir, 0700); !s.ok()) {
        return base::Error::Wrap(fmt::format("error creating {}", paths.run_dir), s.error());
      }
      auto id = base::Uuid::NewRandom();
      if (!id.ok()) return base::Error::Wrap("error generating container UUID", id.error());
      if (base::Status s = base::WriteFile(path, id->ToString(), 0400); !s.ok()) {
        return base::Error::Wrap("error creating container UUID boot file", s.error());
      }
    }
  }
  auto data = base::ReadFile(path, base::kSystemFileLimit);
  if (!data.ok()) return base::Error::Wrap("error reading boot_id", data.error());
  return std::move(data).value();
}

}  // namespace trel::ctl
