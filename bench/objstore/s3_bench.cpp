// corvane_s3_bench: the S3 store against a live endpoint (AWS_* settings and the bucket in
// CEPH_NODE_BUCKET or --bucket), in one run:
//   - small objects (4 KiB): GET, HEAD, PUT and an If-Match PUT chain, each on the pooled
//     keep-alive connection against the same request on a fresh connection (the baseline:
//     every request pays connection set-up);
//   - 64 MiB: PUT from memory, PutFile streamed in one PUT, PutFile in parts, whole GET, and
//     the SHA-256 of 64 MiB (what signing the payload costs);
//   - If-Match races after a race of creators: how often both replacers are told they won.
// Every loop is bounded by its count.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "objstore/s3_request.h"
#include "objstore/s3_settings.h"
#include "objstore/s3_store.h"

namespace vo = vantrel::objstore;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Spread {
  double median_ms, p90_ms;
};

Spread SpreadOf(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

// Runs `step` 2 x `count` times, alternately on the pooled connection and on a fresh one
// (`drop` closes the pooled ones, untimed), so that drift in the node hits both alike; gives
// the spread of each in ms.
std::pair<Spread, Spread> TimeBoth(int count, const std::function<void()>& drop,
                                   const std::function<bool()>& step) {
  std::vector<double> pooled, fresh;
  for (int i = 0; i < 2 * count; ++i) {
    const bool cold = i % 2 == 1;
    if (cold) drop();
    const auto start = Clock::now();
    if (!step()) {
      std::fprintf(stderr, "a request failed; stopping\n");
      std::exit(1);
    }
    (cold ? fresh : pooled).push_back(Seconds(start) * 1e3);
  }
  return {SpreadOf(pooled), SpreadOf(fresh)};
}

void Report(const char* what, std::pair<Spread, Spread> both) {
  const Spread pooled = both.first, fresh = both.second;
  std::printf("%-28s pooled median %6.2f ms p90 %6.2f | fresh connection median %6.2f ms p90 %6.2f\n",
              what, pooled.median_ms, pooled.p90_ms, fresh.median_ms, fresh.p90_ms);
}

// The step's result, its message printed when it failed.
bool Ok(const vo::StoreResult& result) {
  if (!result.ok()) std::fprintf(stderr, "%s\n", result.message.c_str());
  return result.ok();
}

double Best(int reps, const std::function<bool()>& step) {
  double best = 1e9;
  for (int i = 0; i < reps; ++i) {
    const auto start = Clock::now();
    if (!step()) {
      std::fprintf(stderr, "a transfer failed; stopping\n");
      std::exit(1);
    }
    best = std::min(best, Seconds(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bucket = std::getenv("CEPH_NODE_BUCKET") ? std::getenv("CEPH_NODE_BUCKET") : "";
  int small_count = 300, reps = 3, race_rounds = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bucket") bucket = argv[i + 1];
    else if (flag == "--count") small_count = std::max(10, std::atoi(argv[i + 1]));
    else if (flag == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--race-rounds") race_rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  vo::S3Settings settings;
  std::string error;
  if (bucket.empty() || !vo::ReadS3Settings(&settings, &error)) {
    std::fprintf(stderr, "usage: AWS_* settings; corvane_s3_bench [--bucket B] [--count N] "
                         "[--reps N] [--race-rounds N]\n%s\n", error.c_str());
    return 2;
  }
  vo::S3Store store(settings, bucket);
  const std::string prefix = "bench-" + std::to_string(getpid()) + "/";
  const std::string small(4096, 'x');
  auto drop = [&] { store.client().DropIdleHandles(); };
  std::string body;
  vo::ObjectInfo info;

  std::printf("endpoint %s://%s, bucket %s, %d requests each\n", settings.scheme.c_str(),
              settings.host.c_str(), bucket.c_str(), small_count);
  if (!store.Put(prefix + "small", small.data(), small.size(), vo::PutCondition::kAlways, "").ok())
    return 1;
  auto get = [&] { return store.Get(prefix + "small", &body).ok() && body.size() == 4096; };
  auto head = [&] { return store.Head(prefix + "small", &info).ok(); };
  auto put = [&] {
    return store.Put(prefix + "small", small.data(), small.size(), vo::PutCondition::kAlways, "")
        .ok();
  };
  std::string etag = store.Put(prefix + "chain", "0", 1, vo::PutCondition::kAlways, "").etag;
  int generation = 0;
  auto swap = [&] {
    const std::string bytes = std::to_string(++generation);
    const vo::StoreResult result =
        store.Put(prefix + "chain", bytes.data(), bytes.size(), vo::PutCondition::kIfMatch, etag);
    etag = result.etag;
    return result.ok();
  };
  Report("GET 4 KiB", TimeBoth(small_count, drop, get));
  Report("HEAD", TimeBoth(small_count, drop, head));
  Report("PUT 4 KiB", TimeBoth(small_count, drop, put));
  Report("PUT If-Match (a swap)", TimeBoth(small_count, drop, swap));

  // 64 MiB.
  const std::size_t big_size = 64u << 20;
  std::string big(big_size, '\0');
  for (std::size_t i = 0; i < big_size; ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  char folder[] = "/tmp/corvane_s3_bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string path = std::string(folder) + "/big";
  std::ofstream(path, std::ios::binary) << big;
  const double mib = static_cast<double>(big_size) / (1 << 20);
  auto line = [&](const char* what, double seconds) {
    std::printf("%-34s best of %d: %7.3f s  %7.0f MiB/s\n", what, reps, seconds, mib / seconds);
  };
  line("SHA-256 of 64 MiB (no network)", Best(reps, [&] {
         return !vo::Sha256Hex(big.data(), big.size()).empty();
       }));
  line("PUT 64 MiB from memory", Best(reps, [&] {
         return Ok(store.Put(prefix + "big", big.data(), big.size(), vo::PutCondition::kAlways, ""));
       }));
  vo::S3Settings one_put = settings;
  one_put.multipart_threshold = big_size;
  vo::S3Store streamed(one_put, bucket);
  line("PutFile 64 MiB, one PUT", Best(reps, [&] { return Ok(streamed.PutFile(prefix + "big", path)); }));
  for (const int parallel : {1, 4}) {
    vo::S3Settings parts = settings;
    parts.multipart_threshold = 8u << 20;
    parts.multipart_part_size = 16u << 20;
    parts.multipart_parallel = parallel;
    vo::S3Store multipart(parts, bucket);
    const std::string what = "PutFile 64 MiB, 16 MiB parts x" + std::to_string(parallel);
    line(what.c_str(), Best(reps, [&] { return Ok(multipart.PutFile(prefix + "big", path)); }));
  }
  line("GET 64 MiB", Best(reps, [&] {
         return Ok(store.Get(prefix + "big", &body)) && body.size() == big_size;
       }));
  line("copy 64 MiB (server side)", Best(reps, [&] {
         return Ok(store.Copy(prefix + "big", prefix + "big.copy"));
       }));
  unlink(path.c_str());
  rmdir(folder);
  // A node keeping its objects in memory has little room: take the big ones away again.
  store.Delete(prefix + "big");
  store.Delete(prefix + "big.copy");

  // Races: creators, then replacers of the creator's ETag.
  int double_creates = 0, double_swaps = 0;
  for (int round = 0; round < race_rounds; ++round) {
    const std::string key = prefix + "race/" + std::to_string(round);
    auto race = [&](vo::PutCondition condition, const std::string& match) {
      vo::StoreResult results[2];
      std::atomic<int> ready{0};
      auto write = [&](int writer) {
        ++ready;
        while (ready < 2) {
        }
        results[writer] = store.Put(key, &"ab"[writer], 1, condition, match);
      };
      std::thread other(write, 1);
      write(0);
      other.join();
      return std::make_pair(results[0], results[1]);
    };
    const auto created = race(vo::PutCondition::kIfAbsent, "");
    double_creates += created.first.ok() && created.second.ok();
    const std::string winner = created.first.ok() ? created.first.etag : created.second.etag;
    const auto swapped = race(vo::PutCondition::kIfMatch, winner);
    double_swaps += swapped.first.ok() && swapped.second.ok();
  }
  std::vector<vo::ObjectInfo> objects;
  std::vector<std::string> prefixes;
  store.List(prefix, "", &objects, &prefixes);
  for (const vo::ObjectInfo& object : objects) store.Delete(object.key);
  std::printf("races of %d rounds: two creators both won %d times; then two If-Match replacers "
              "both won %d times\n", race_rounds, double_creates, double_swaps);
  return 0;
}
