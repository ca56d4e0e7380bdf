/*
 * Tests ReadBack against files on disk. It writes copies with their records, damages some of them
 * afterwards and checks the verdict for each copy. These checks are repeated over several chunk
 * sizes and read-ahead depths. It also checks that an ending context stops the verdicts and makes
 * the call fail.
 */
#include "transfer/read_back.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "support/sandbox.h"

namespace qk::transfer {
namespace {

namespace fs = std::filesystem;

class ReadBackTest : public ::testing::Test {
 protected:
  // A file of n bytes that differ from chunk to chunk, and its record.
  Copy put(const std::string& name, size_t n) {
    std::string bytes(n, '\0');
    // Mixing in i / 4096 makes each 4096-byte chunk differ from the others, so a chunk that was
    // hashed twice or out of order would change the sum.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    // The record is taken before any harm, so it describes the sound bytes.
    return {p.string(), static_cast<int64_t>(n), Sha256Hex(bytes)};
  }

  std::vector<Verdict> run(const Context& ctx, const std::vector<Copy>& copies, ReadBackOptions opts,
                           Result<void>* result = nullptr) {
    std::vector<Verdict> got;
    size_t next = 0;
    auto r = ReadBack(
        ctx, copies,
        [&](size_t i, Verdict v) {
          // Verdicts must arrive in copy order, one per index.
          EXPECT_EQ(i, next++);  // in order
          got.push_back(v);
        },
        opts);
    if (result) *result = r;
    return got;
  }

  test::Sandbox sandbox_;
  fs::path dir_ = sandbox_.Dir("copies");
};

TEST_F(ReadBackTest, EachCopyIsJudgedByItsBytesOnDisk) {
  constexpr size_t kChunk = 4096;
  struct Case {
    const char* what;  // for the reader
    size_t size;
    std::function<void(Copy&)> harm;
    Verdict want;
  };
  // Size is checked before the hash. Cut from 8192 to 4096 bytes, or grown from 100 to 104, gives
  // kMissing. The flipped byte keeps the size and gives kChanged. At a chunk size of 4096,
  // "exactly a chunk" fills one read, and only a following empty read ends the copy.
  const std::vector<Case> cases = {
      {"untouched, several chunks", 3 * kChunk + 7, [](Copy&) {}, Verdict::kSound},
      {"untouched, empty", 0, [](Copy&) {}, Verdict::kSound},
      {"untouched, exactly a chunk", kChunk, [](Copy&) {}, Verdict::kSound},
      {"one byte flipped in place", 2 * kChunk + 1,
       [](Copy& c) {
         std::fstream f(c.path, std::ios::in | std::ios::out | std::ios::binary);
         // Offset 4105 lies inside the second chunk; the byte is replaced by its complement.
         f.seekg(kChunk + 9);
         const char b = static_cast<char>(f.get());
         f.seekp(kChunk + 9);
         f.put(static_cast<char>(~b));
       },
       Verdict::kChanged},
      {"cut short", 2 * kChunk, [](Copy& c) { fs::resize_file(c.path, kChunk); }, Verdict::kMissing},
      {"grown", 100, [](Copy& c) { std::ofstream(c.path, std::ios::app) << "more"; }, Verdict::kMissing},
      {"removed", 100, [](Copy& c) { fs::remove(c.path); }, Verdict::kMissing},
      {"a folder now", 100,
       [](Copy& c) {
         fs::remove(c.path);
         fs::create_directory(c.path);
       },
       Verdict::kMissing},
  };
  std::vector<Copy> copies;
  std::vector<Verdict> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    copies.push_back(put("c" + std::to_string(i), cases[i].size));
    cases[i].harm(copies.back());
    want.push_back(cases[i].want);
  }
  // Few buffers, many small chunks: files follow each other through the same
  // buffers; chunks of no size or of part of a sector, taken as whole sectors;
  // and the product's sizes.
  for (ReadBackOptions opts : {ReadBackOptions{kChunk, 1}, ReadBackOptions{kChunk, 3}, ReadBackOptions{0, 2},
                               ReadBackOptions{1000, 2}, ReadBackOptions{}}) {
    Result<void> r;
    // A chunk of 0 or 1000 is rounded up to whole sectors, so those options run with at least one
    // sector per read.
    EXPECT_EQ(run(Background(), copies, opts, &r), want) << "chunk " << opts.chunk << ", ahead " << opts.ahead;
    EXPECT_TRUE(r);
  }
}

TEST_F(ReadBackTest, AnEndedContextStopsItBeforeTheNextCopyIsTold) {
  std::vector<Copy> copies;
  for (int i = 0; i < 5; ++i) copies.push_back(put("c" + std::to_string(i), 5 * 4096));
  // Cancelling inside the callback for copy 1 must stop the loop before copy 2 is told.
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<size_t> told;
  auto r = ReadBack(ctx, copies,
                    [&, cancel = cancel](size_t i, Verdict) {
                      told.push_back(i);
                      if (i == 1) cancel();
                    },
                    {4096, 2});
  ASSERT_FALSE(r);
  // With copies still unchecked, ReadBack returns the context's error.
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(told, (std::vector<size_t>{0, 1}));

  // This context has already ended when ReadBack starts, so no copy is told and the call fails.
  auto [done, end] = WithCancel(Background());
  end();
  told.clear();
  r = ReadBack(done, copies, [&](size_t i, Verdict) { told.push_back(i); });
  EXPECT_FALSE(r);
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace qk::transfer
