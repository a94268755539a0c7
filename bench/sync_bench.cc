// The daemon's sync pipeline without the network: decode a user-list body,
// convert it, encode the access data document and replace the file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "userlist/posix_users.h"
#include "sync/sync.h"
#include "accessfile/host_data.h"
#include "user_body.h"

namespace trel::bench {
namespace {

void BM_Decode(benchmark::State& state) {
  // As a sync decodes the body it received: in place.
  std::string body = MakeUserBody(static_cast<int>(state.range(0)));
  body.reserve(body.size() + userlist::kBodyPadding);
  for (auto _ : state) {
    auto users = userlist::DecodePosixUsersInPlace(&body);
    if (!users.ok()) state.SkipWithError(users.error().Text().c_str());
    benchmark::DoNotOptimize(users);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ConvertAndMarshal(benchmark::State& state) {
  const std::string body = MakeUserBody(static_cast<int>(state.range(0)));
  const auto users = userlist::DecodePosixUsers(body);
  for (auto _ : state) {
    state.PauseTiming();
    userlist::PosixUsers input = *users;  // the conversion consumes its input
    state.ResumeTiming();
    // Encoded as a sync does, in pieces (here counted, not written).
    const accessfile::HostData data = sync::MakeHostData(std::move(input), {});
    size_t bytes = 0;
    auto count = [&bytes](std::string_view piece) {
      bytes += piece.size();
      return base::Status::Ok();
    };
    if (!accessfile::MarshalTo(data, count).ok()) state.SkipWithError("marshal failed");
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_WholeSync(benchmark::State& state) {
  const std::string body = MakeUserBody(static_cast<int>(state.range(0)));
  const std::string path = "/tmp/trel-bench-acl-" + std::to_string(::getpid()) + ".json";
  for (auto _ : state) {
    auto users = userlist::DecodePosixUsers(body);
    const accessfile::HostData data = sync::MakeHostData(std::move(*users), {});
    auto marshal = [&data](const base::PieceWriter& write) {
      return accessfile::MarshalTo(data, write);
    };
    if (!base::WriteFileAtomicWith(path, 0644, marshal).ok()) state.SkipWithError("write failed");
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_Decode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertAndMarshal)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeSync)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trel::bench

BENCHMARK_MAIN();
