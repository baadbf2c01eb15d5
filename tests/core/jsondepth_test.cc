// The deepest JSON the reader accepts must be safe to handle on a pool
// thread: configurations and device answers are decoded, copied, compared,
// written and destroyed inside tasks, whose threads have a small stack, and
// every one of those walks a JSON value recursively.
#include <pthread.h>
#include <climits>

#include <algorithm>
#include <stdexcept>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json/codec.h"
#include "core/records.h"
#include "core/taskpool.h"

namespace loadwarden {
namespace {

constexpr unsigned char kUntouched = 0xA5;

// Fills and scans the unused part of the stack byte by byte, out of the
// sanitizers' sight: that memory belongs to no frame.
[[gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::noinline]] void paint(unsigned char* from,
                                                                              unsigned char* to) {
  for (volatile unsigned char* p = from; p < to; ++p) *p = kUntouched;
}

[[gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::noinline]] unsigned char* lowestWritten(
    unsigned char* from, unsigned char* to) {
  volatile unsigned char* p = from;
  while (p < to && *p == kUntouched) ++p;
  return const_cast<unsigned char*>(p);
}

struct Probe {
  const std::function<void()>* work;
  size_t used = 0;
};

void* probeMain(void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  void* base = nullptr;
  size_t size = 0;
  size_t guard = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  // The stack grows down from top; the guard may or may not be counted in
  // size, so a guard's length above base is left alone either way.
  auto* low = static_cast<unsigned char*>(base) + guard;
  // What the work takes is measured from here; above lie the thread's start,
  // its descriptor and static TLS, which a sanitizer may make large.
  auto* entry = static_cast<unsigned char*>(__builtin_frame_address(0));
  auto* here = entry - 1024;
  paint(low, here);
  (*probe->work)();
  probe->used = static_cast<size_t>(entry - lowestWritten(low, here));
  return nullptr;
}

// Runs work on a thread with a stack of stackSize bytes, made the way the
// pool makes its threads, and returns how many bytes of that stack the work
// ever used.
size_t stackUsedBy(size_t stackSize, const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
  Probe probe{&work};
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, probeMain, &probe);
  pthread_attr_destroy(&attr);
  if (started != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
  return probe.used;
}

// A number inside depth objects and arrays, taking turns so that both of the
// reader's paths are taken; the reader counts the containers.
std::string nested(int depth) {
  std::string open, close;
  for (int level = 0; level < depth; ++level) {
    if (level % 2 == 0) {
      open += R"({"Deeper":)";
      close.insert(0, "}");
    } else {
      open += "[";
      close.insert(0, "]");
    }
  }
  return open + "16" + close;
}

// A site whose driver parameters and strategy parameters, and a device state
// whose additional values, reach the reader's limit; extra levels go beyond it.
std::string siteAtDepth(int extra) {
  const int limit = json::Document::kMaxDepth + extra;
  // site, DeviceConfigurations, the device: three levels above DriverParams.
  return R"({"DeviceConfigurations":{"deep-meter":{"DriverType":"GENERIC","DriverParams":)" + nested(limit - 3) +
         R"(,"Name":"Deep meter"}},"RootDeviceID":"deep-meter","StrategyParameters":)" + nested(limit - 1) + "}";
}

std::string stateAtDepth(int extra) {
  const int limit = json::Document::kMaxDepth + extra;
  // the state, "additional": two levels above the value.
  return R"({"additional":{"register":)" + nested(limit - 2) + R"(},"requestedCurrent":16})";
}

// What a task does with such documents: decode, copy, compare, write, read
// back, destroy.
template <class Record>
std::optional<std::string> roundTrip(const std::string& text) {
  auto decoded = json::decode<Record>(text);
  if (!decoded) return "decode: " + decoded.error().message();
  const Record copy = *decoded;
  if (!(copy == *decoded)) return "a copy differs from its original";
  auto encoded = json::encode(copy);
  if (!encoded) return "encode: " + encoded.error().message();
  auto again = json::decode<Record>(*encoded);
  if (!again) return "decode again: " + again.error().message();
  if (!(*again == copy)) return "the written form reads back different";
  return std::nullopt;
}

TEST(JsonDepth, DeepestAcceptedDocumentsLeaveMostOfAPoolStack) {
  const size_t poolStack = TaskPool::Options{}.stackSize;
  std::optional<std::string> siteProblem = "not run", stateProblem = "not run";
  const size_t used = stackUsedBy(poolStack, [&] {
    siteProblem = roundTrip<SiteConfiguration>(siteAtDepth(0));
    stateProblem = roundTrip<DeviceState>(stateAtDepth(0));
  });
  EXPECT_EQ(siteProblem, std::nullopt);
  EXPECT_EQ(stateProblem, std::nullopt);
  // The rest belongs to the task that reads the document and to whatever
  // called it; frames differ between compilers, options and architectures.
  EXPECT_LT(used, poolStack / 2) << "a document " << json::Document::kMaxDepth
                                 << " levels deep took " << used << " bytes of stack";
  RecordProperty("stack_bytes_used", std::to_string(used));
}

template <class Record>
std::string refusal(const std::string& text) {
  auto decoded = json::decode<Record>(text);
  return decoded ? std::string("accepted") : decoded.error().message();
}

TEST(JsonDepth, OneLevelMoreIsRefusedWherever) {
  const struct {
    const char* what;
    std::string text;
    bool site;
  } cases[] = {
      {"driver and strategy parameters", siteAtDepth(1), true},
      {"additional values of a state", stateAtDepth(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.site ? refusal<SiteConfiguration>(c.text) : refusal<DeviceState>(c.text), "exceeded max depth");
  }
}

}  // namespace
}  // namespace loadwarden
