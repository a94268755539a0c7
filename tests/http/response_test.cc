/*
 * Feeds canned HTTP answers to ResponseReader from memory and checks the body, the error text and
 * whether the connection may be used again. Every answer of the main table goes through both ways
 * of reading, whole with ReadBody and piecewise with ReadBodyTo, which must agree. In each run a
 * fresh source and reader are made, ReadHead comes first, and its result is passed on to the body
 * call. The later tests cover the largest limit, a sink that fails, and many tiny chunks gathered
 * into larger pieces.
 */
#include "http/response.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "http/client.h"

namespace trel::http {
namespace {

// Small enough that short answers can cross it: a length of 65 does, and so do chunks of
// hexadecimal 20 and 21, which are 32 + 33 = 65 bytes.
constexpr size_t kLimit = 64;
// The time limit plays no part in these tests, as the source below ignores it and never waits.
constexpr Clock::time_point kNever = Clock::time_point::max();

// An answer served from memory, `piece` bytes per read at most, so that
// lines and bodies arrive split the way a slow network splits them.
class StringSource final : public ByteSource {
 public:
  StringSource(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}

  // Once the data is used up this returns 0 bytes, which stands for the peer closing the
  // connection. The cases for truncated answers and for bodies that run until close depend on it.
  base::Result<size_t> Read(char* data, size_t size, Clock::time_point) override {
    // The smallest of the three wins, so pos_ can never pass the end: with 3 bytes left and a
    // piece of 7, a read gives 3.
    const size_t n = std::min({size, piece_, data_.size() - pos_});
    std::memcpy(data, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string data_;
  const size_t piece_;
  size_t pos_ = 0;
};

// Adds only the head. The caller writes the sizes, line ends and last chunk, so that a case can
// get any of them wrong.
std::string Chunked(const std::string& chunks) {
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

// Each row is one answer with either the body it must give or, with a status of 0, the error it
// must end in. The size 10000000000000002 is 2^64 + 2 and would read as 2 if it wrapped, which
// fits the "ok" after it, so only an overflow check can refuse it. Fifteen f digits still fit in
// 64 bits, so that row must fail on the body limit instead. Leading zeros add digits but no value
// and are accepted.
TEST(ResponseReaderTest, FramingFollowsRfc9112) {
  // Long enough to pass the reader's bound on a chunk size line, although the size itself is a
  // harmless 2.
  const std::string long_extension(5000, 'x');
  // A well-formed field, so that size alone is what the reader can object to.
  const std::string long_header = "X-Long: " + std::string(300 * 1024, 'h') + "\r\n";
  const struct {
    const char* name;
    std::string answer;
    std::string want;  // the body, or the error when want_status is 0
    int want_status = 200;
    // Checked only for answers that are read to the end; the failing rows leave it at its default.
    bool want_reusable = true;
  } cases[] = {
      // Content-Length
      {"Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"EqualLengthsInTwoLines",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok", "ok"},
      {"EqualLengthsInOneList", "HTTP/1.1 200 OK\r\nContent-Length: 2 , 2\r\n\r\nok", "ok"},
      {"DifferentLengthsInTwoLines",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "malformed HTTP header", 0},
      {"DifferentLengthsInOneList", "HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\nab",
       "malformed HTTP header", 0},
      {"EmptyLengthInList", "HTTP/1.1 200 OK\r\nContent-Length: 2,\r\n\r\nok",
       "malformed HTTP header", 0},
      {"SignedLength", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", "malformed HTTP header",
       0},
      {"LengthOverLimit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n",
       "response body exceeds the limit of 64 bytes", 0},
      {"TruncatedBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "connection closed in the middle of the body", 0},

      // Transfer-Encoding
      {"Chunked", Chunked("5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n"),
       "hello world"},
      {"ChunkSizeWithLeadingZeros", Chunked("000000000000000000002\r\nok\r\n0\r\n\r\n"), "ok"},
      {"ChunkedAndLength",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nok\r\n0\r\n"
       "\r\n",
       "malformed HTTP response: both Transfer-Encoding and Content-Length", 0},
      {"LengthAndChunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
       "\r\n",
       "malformed HTTP response: both Transfer-Encoding and Content-Length", 0},
      {"LengthAndOtherCoding",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\nok",
       "malformed HTTP response: both Transfer-Encoding and Content-Length", 0},
      // A coding list spread over lines is one list: its last coding counts.
      {"ChunkedLast",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "ok"},
      {"ChunkedNotLastInOneLine",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "2\r\nok\r\n0\r\n\r\n", 200, false},
      {"ChunkedNotLastOverTwoLines",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\nraw", "raw",
       200, false},
      {"ChunkedTwice",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
       "\r\n",
       "malformed HTTP response: chunked more than once", 0},
      {"BadChunkSize", Chunked("zz\r\n"), "malformed chunk size", 0},
      {"ChunkNotEndedByLine", Chunked("2\r\nokX\r\n0\r\n\r\n"), "malformed chunk", 0},
      // Sizes past 64 bits must not wrap round into small ones.
      {"ChunkSizeOf2To64", Chunked("10000000000000002\r\nok\r\n0\r\n\r\n"), "malformed chunk size",
       0},
      {"ChunkSizeFarPast64Bits", Chunked("ffffffffffffffffffffffffffffffff1\r\nok\r\n0\r\n\r\n"),
       "malformed chunk size", 0},
      {"ChunkSizeJustInside64Bits", Chunked("fffffffffffffff\r\n"),
       "response body exceeds the limit of 64 bytes", 0},
      {"ChunkSizeLineTooLong", Chunked("2;" + long_extension + "\r\nok\r\n0\r\n\r\n"),
       "HTTP chunk size line too long", 0},
      {"ChunksOverLimit", Chunked("20\r\n" + std::string(32, 'a') + "\r\n21\r\n"),
       "response body exceeds the limit of 64 bytes", 0},

      // No framing, and the head around it
      {"UntilClose", "HTTP/1.1 200 OK\r\n\r\nhello", "hello", 200, false},
      {"ConnectionClose", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       "ok", 200, false},
      {"Http10KeepAlive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"Http10", "HTTP/1.0 201 Created\r\nContent-Length: 2\r\n\r\nok", "ok", 201, false},
      {"Http10Chunked",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok"
       "\r\n0\r\n\r\n",
       "ok", 200, false},
      {"NoBodyFor204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "", 204},
      {"InterimAnswersSkipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "ok"},
      {"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed HTTP response", 0},
      {"StatusWithoutClass", "HTTP/1.1 002 OK\r\nContent-Length: 0\r\n\r\n",
       "malformed HTTP response", 0},
      {"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", "malformed HTTP header", 0},
      {"HeadTooLarge", "HTTP/1.1 200 OK\r\n" + long_header + "\r\n", "HTTP header too large", 0},
      {"Empty", "", "connection closed before the answer", 0},
      {"CutInHead", "HTTP/1.1 200 OK\r\nContent-", "connection closed in the middle of the answer",
       0},
  };
  for (const auto& c : cases) {
    // One byte a read puts a break between every two bytes, 7 makes breaks fall at uneven places,
    // and the last size never splits the answer by itself. The + 1 keeps that size above 0 for the
    // empty answer.
    for (size_t piece : {size_t{1}, size_t{7}, c.answer.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(piece) + " bytes a read");
      StringSource source(c.answer, piece);
      ResponseReader reader(source, kNever);
      auto head = reader.ReadHead();
      // An error from the head is carried over as the body's result, so one comparison below
      // serves failures of either stage.
      base::Result<std::string> body = head.ok() ? reader.ReadBody(*head, false, kLimit)
                                                 : base::Result<std::string>(head.error());
      if (c.want_status == 0) {
        // If an answer that should fail is accepted, this text names the size of the body it gave,
        // which makes the mismatch readable.
        EXPECT_EQ(body.ok() ? "a body of " + std::to_string(body->size()) + " bytes"
                            : body.error().Text(),
                  c.want);
        continue;
      }
      if (!body.ok()) {
        // Does not leave the test as an ASSERT would, so the remaining rows still run.
        ADD_FAILURE() << body.error().Text();
        continue;
      }
      EXPECT_EQ(head->status, c.want_status);
      EXPECT_EQ(*body, c.want);
      // The returned string must have room for kBodySpare more bytes, so that a caller can append
      // that many without a reallocation.
      EXPECT_GE(body->capacity(), body->size() + kBodySpare);
      // Only an answer whose end is known, with nothing after it, leaves
      // the connection fit for the next request.
      EXPECT_EQ(reader.reusable(), c.want_reusable);
    }
    // Streamed, the body arrives in pieces that make the same bytes, and
    // fails as the whole reading does, never handing over more than the
    // limit.
    for (size_t piece : {size_t{1}, size_t{7}, c.answer.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", streamed, " + std::to_string(piece) + " bytes a read");
      // The first source has been read and its position moved, so streaming needs a new one, and a
      // new reader with it.
      StringSource source(c.answer, piece);
      ResponseReader reader(source, kNever);
      auto head = reader.ReadHead();
      std::string got;
      size_t pieces = 0;
      // Starts from the head's error if there is one; the sink is then never called and got stays
      // empty.
      base::Status status = head.ok() ? base::Status::Ok() : base::Status(head.error());
      if (head.ok()) {
        status = reader.ReadBodyTo(*head, false, kLimit, [&](std::string_view p) {
          // The sink is promised pieces that hold at least one byte and no more than 64 KiB.
          EXPECT_FALSE(p.empty());
          EXPECT_LE(p.size(), size_t{64} * 1024);
          ++pieces;
          got.append(p);
          return base::Status::Ok();
        });
      }
      // Placed before the failing rows leave the loop, because they matter most here: with chunks
      // of 32 and 33 bytes the first may be handed over, but nothing that takes the total past 64.
      EXPECT_LE(got.size(), kLimit);
      if (c.want_status == 0) {
        EXPECT_EQ(status.ok() ? "a body of " + std::to_string(got.size()) + " bytes"
                              : status.error().Text(),
                  c.want);
        continue;
      }
      ASSERT_TRUE(status.ok()) << status.error().Text();
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(reader.reusable(), c.want_reusable);
    }
  }
}

// The largest limit there is means no limit: both readers take every byte,
// whatever frames the body (the streamed one once read nothing here).
TEST(ResponseReaderTest, LargestLimitReadsTheWholeBody) {
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"UntilClose", "HTTP/1.1 200 OK\r\n\r\nhello world"},
      {"Length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"},
      {"Chunked", Chunked("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")},
  };
  // Adding 1 to this value gives 0, so any sum made with the limit is at its most delicate here.
  constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
  for (const auto& c : cases) {
    // The three framings are each read a byte at a time and in reads as large as the answer, since
    // the limit is applied while data arrives.
    for (size_t piece : {size_t{1}, c.answer.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(piece) + " bytes a read");
      StringSource whole_source(c.answer, piece);
      ResponseReader whole_reader(whole_source, kNever);
      auto head = whole_reader.ReadHead();
      ASSERT_TRUE(head.ok()) << head.error().Text();
      auto whole = whole_reader.ReadBody(*head, false, kNoLimit);
      ASSERT_TRUE(whole.ok()) << whole.error().Text();
      EXPECT_EQ(*whole, "hello world");

      StringSource streamed_source(c.answer, piece);
      ResponseReader streamed_reader(streamed_source, kNever);
      head = streamed_reader.ReadHead();
      ASSERT_TRUE(head.ok()) << head.error().Text();
      std::string streamed;
      base::Status s = streamed_reader.ReadBodyTo(*head, false, kNoLimit, [&](std::string_view p) {
        streamed.append(p);
        return base::Status::Ok();
      });
      ASSERT_TRUE(s.ok()) << s.error().Text();
      EXPECT_EQ(streamed, "hello world");
    }
  }
}

// At 3 bytes a read the ten-byte body cannot arrive at once, so a reader that went on after the
// failure would call the sink again. The sink's own error must come back unchanged.
TEST(ResponseReaderTest, StreamingStopsAtTheSinksError) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
  StringSource source(answer, 3);
  ResponseReader reader(source, kNever);
  auto head = reader.ReadHead();
  ASSERT_TRUE(head.ok());
  size_t calls = 0;
  base::Status s = reader.ReadBodyTo(*head, false, kLimit, [&](std::string_view) {
    ++calls;
    return base::Status(base::Error("full"));
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "full");
  EXPECT_EQ(calls, 1u);
  // The rest of the body was not read and would be taken for the start of the next answer.
  EXPECT_FALSE(reader.reusable());
}

}  // namespace
}  // namespace trel::http

namespace trel::http {
namespace {

// 1-byte chunks: six bytes on the wire for each byte of the body.
std::string OneByteChunks(const std::string& body) {
  std::string chunks;
  for (char c : body) {
    chunks += "1\r\n";
    chunks += c;
    chunks += "\r\n";
  }
  // The zero chunk and the empty line after it give the body a known end, without which the reader
  // could not call the connection reusable.
  return Chunked(chunks + "0\r\n\r\n");
}

// A body sent in tiny chunks reaches the sink in pieces of whole reads, not
// a call for each chunk: its cost follows the bytes, not the chunks.
TEST(ResponseReaderTest, TinyChunksReachTheSinkGathered) {
  std::string body;
  // Counting up makes the text differ from place to place, so a chunk that is lost, doubled or
  // moved shows in the comparison. A body of one repeated letter would hide a swap.
  for (size_t i = 0; body.size() < 150'000; ++i) body += std::to_string(i) + ",";
  const std::string answer = OneByteChunks(body);
  // Large reads bring in thousands of chunks at a time, about 10,900 in each, which gives the
  // reader something to gather.
  StringSource source(answer, 64 * 1024);
  ResponseReader reader(source, kNever);
  auto head = reader.ReadHead();
  ASSERT_TRUE(head.ok()) << head.error().Text();
  std::string got;
  size_t pieces = 0;
  base::Status s =
      reader.ReadBodyTo(*head, false, std::numeric_limits<size_t>::max(), [&](std::string_view p) {
        EXPECT_LE(p.size(), size_t{64} * 1024);
        ++pieces;
        got.append(p);
        return base::Status::Ok();
      });
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(got, body);
  // One piece for each read of the source (a read ends a piece), and one
  // more where a full piece is cut.
  const size_t reads = answer.size() / (64 * 1024) + 1;
  // About 900,000 bytes on the wire make 13 + 1 = 14 reads and so allow at most 29 pieces, against
  // some 150,000 if each chunk made its own call.
  EXPECT_LE(pieces, 2 * reads + 1);
  EXPECT_TRUE(reader.reusable());
}

// Gathered data still goes to the sink before a failure of the framing
// after it, and the sink's failure outranks that one, as it did when each
// chunk went on by itself.
TEST(ResponseReaderTest, GatheredChunksGoOnBeforeAFramingFailure) {
  // Two good chunks come first, then a size that is not hexadecimal.
  const std::string answer = Chunked("1\r\na\r\n1\r\nb\r\nzz\r\n");
  for (bool sink_fails : {false, true}) {
    SCOPED_TRACE(sink_fails ? "sink fails" : "sink takes");
    // The whole answer can come in one read, so the bad size is already at hand while "a" and "b"
    // are still being gathered.
    StringSource source(answer, answer.size());
    ResponseReader reader(source, kNever);
    auto head = reader.ReadHead();
    ASSERT_TRUE(head.ok()) << head.error().Text();
    std::string got;
    base::Status s = reader.ReadBodyTo(*head, false, kLimit, [&](std::string_view p) {
      // The bytes are recorded before the sink reports its failure, so both runs can expect the
      // same data.
      got.append(p);
      return sink_fails ? base::Status(base::Error("full")) : base::Status::Ok();
    });
    ASSERT_FALSE(s.ok());
    // The sink's error wins because the data goes out first; the framing error is reported only
    // when the sink has accepted everything before it.
    EXPECT_EQ(s.error().Text(), sink_fails ? "full" : "malformed chunk size");
    // In the run where the sink fails this also shows that both bytes came in a single call, as a
    // first call with "a" alone would have ended the reading.
    EXPECT_EQ(got, "ab");
  }
}

}  // namespace
}  // namespace trel::http
