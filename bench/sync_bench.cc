// The daemon's sync pipeline without the network: decode a user-list body,
// convert it, encode the access data document and replace the file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/file.h"
#include "http/response.h"
#include "userlist/spill_file.h"
#include "userlist/user_list_stream.h"
#include "userlist/posix_users.h"
#include "sync/convert.h"
#include "sync/sync.h"
#include "accessfile/host_data.h"
#include "user_body.h"

namespace trel::bench {
namespace {

// Decoding as a sync decodes a body: the streamed reader cuts it into
// windows and hands each user on once decoded; the users are not kept.
void BM_Decode(benchmark::State& state) {
  const std::string body = MakeUserBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t users = 0;
    // No spill file: only a body of an unusual shape, or one that fails,
    // reads it, and this one is neither.
    userlist::UserListReader reader(nullptr, {}, [&users](userlist::PosixUser& user) {
      benchmark::DoNotOptimize(user);
      ++users;
      return base::Status::Ok();
    });
    // In the pieces of a TLS record's payload, as they come off the wire.
    constexpr size_t kPiece = 16 * 1024;
    base::Status fed = base::Status::Ok();
    for (size_t at = 0; at < body.size() && fed.ok(); at += kPiece) {
      fed = reader.Feed(std::string_view(body).substr(at, kPiece));
    }
    auto outcome = reader.Finish();
    if (!fed.ok() || !outcome.ok() || users != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("the body did not read whole");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The whole body decoded at once into all its records, as a reading of a
// body held in memory does.
void BM_DecodeWhole(benchmark::State& state) {
  std::string body = MakeUserBody(static_cast<int>(state.range(0)));
  body.reserve(body.size() + userlist::kBodyPadding);
  for (auto _ : state) {
    auto users = userlist::DecodePosixUsersInPlace(&body);
    if (!users.ok()) state.SkipWithError(users.error().Text().c_str());
    benchmark::DoNotOptimize(users);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// Converting decoded users and writing the access data document, as a sync
// does once each user is decoded: one reused profile, the document written
// in pieces (here counted). The rate is of the body's bytes, so that it
// adds to BM_Decode's.
void BM_ConvertAndWrite(benchmark::State& state) {
  const std::string body = MakeUserBody(static_cast<int>(state.range(0)));
  const auto users = userlist::DecodePosixUsers(body);
  if (!users.ok()) {
    state.SkipWithError(users.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    size_t bytes = 0;
    accessfile::DocumentWriter doc([&bytes](std::string_view piece) {
      bytes += piece.size();
      return base::Status::Ok();
    });
    sync::GroupMap groups;
    accessfile::LoginProfile profile;
    for (const userlist::PosixUser& user : users->posix_users) {
      sync::ConvertUserInto(user, groups, &profile);
      if (!doc.Profile(profile).ok()) state.SkipWithError("write failed");
    }
    if (!doc.EndUsers().ok() || !doc.Finish(sync::SortedGroups(groups)).ok()) {
      state.SkipWithError("write failed");
    }
    benchmark::DoNotOptimize(bytes);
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

// An answer served from memory in reads of at most 16 KiB, a TLS record's
// payload, as a connection hands them on.
class MemorySource final : public http::ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* out, size_t size, http::Clock::time_point) override {
    const size_t n = std::min({size, size_t{16} * 1024, data_.size() - pos_});
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// The answer carrying `body`: framed by its length (chunk 0), or in chunks
// of `chunk` bytes.
std::string Answer(const std::string& body, size_t chunk) {
  if (chunk == 0) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  for (size_t at = 0; at < body.size(); at += chunk) {
    const size_t n = std::min(chunk, body.size() - at);
    out.append(size_line,
               static_cast<size_t>(std::snprintf(size_line, sizeof(size_line), "%zx\r\n", n)));
    out.append(body, at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A user list streamed off the wire as a sync reads it (each piece to the
// spill file and to the reader), framed by its length or in chunks of
// range(1) bytes (0: by its length). The rate is of wire bytes, so that
// chunked and framed bodies compare by their CPU per wire byte.
void BM_StreamedBody(benchmark::State& state) {
  const std::string body = MakeUserBody(static_cast<int>(state.range(0)));
  const std::string answer = Answer(body, static_cast<size_t>(state.range(1)));
  const std::string dir = "/tmp";
  for (auto _ : state) {
    MemorySource source(answer);
    http::ResponseReader reader(source, http::Clock::time_point::max());
    auto head = reader.ReadHead();
    auto spill = userlist::SpillFile::Create(dir);
    if (!head.ok() || !spill.ok()) {
      state.SkipWithError("no answer or spill file");
      break;
    }
    size_t users = 0;
    userlist::UserListReader list(&*spill, {}, [&users](userlist::PosixUser&) {
      ++users;
      return base::Status::Ok();
    });
    base::Status read =
        reader.ReadBodyTo(*head, false, SIZE_MAX, [&](std::string_view piece) -> base::Status {
          TREL_RETURN_IF_ERROR(spill->Append(piece));
          return list.Feed(piece);
        });
    auto outcome = list.Finish();
    if (!read.ok() || !outcome.ok() || users != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("the body did not read whole");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
  state.counters["wire_bytes"] = static_cast<double>(answer.size());
}

BENCHMARK(BM_Decode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWhole)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertAndWrite)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertAndMarshal)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeSync)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedBody)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({10000, 16})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trel::bench

BENCHMARK_MAIN();
