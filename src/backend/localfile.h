// The mechanics shared by the two local stores (config.json, idtags.json).
//
// These files are what the controller starts from when the backend cannot be
// reached, so they must survive a power cut and a full disk: a file is never
// changed in place. Its new content goes to a temporary file beside it
// (".config.json.Ab3xYz"), is flushed to disk, and is renamed over the old
// one; the directory is flushed too, so the rename itself is durable. A write
// that fails at any step removes its temporary file and leaves the old content
// whole. A temporary file left by a power cut is removed on the next load.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/codec.h"
#include "log/logger.h"

namespace loadwarden::backend {

// dir joined with name, cleaned of redundant separators, "." and ".." elements.
std::string joinPath(std::string_view dir, std::string_view name);

// When path does not exist, creates it holding "{}\n" (mode 0666 less the
// umask) and logs createdMessage. Any other condition (it exists, or its
// status cannot be read) is left alone. Failures are wrapped with failureContext.
Result<void> ensureFileExists(const std::string& path, std::string_view failureContext,
                              std::string_view createdMessage, const log::Logger& logger);

Result<std::string> readFile(const std::string& path);

// Replaces the file's content so that it is never seen half written, even
// after a power cut. A new file gets mode 0644 less the umask; an existing one
// keeps its mode. Errors name path (not the temporary file): "write
// /var/lib/lw/config.json: no space left on device".
Result<void> replaceFile(const std::string& path, std::string_view content);

// Removes the temporary files that writes of path left behind when they were
// cut short by a power failure or a crash; returns their paths. Call it only
// while no write of path runs (the stores hold their lock).
std::vector<std::string> removeLeftoverTemporaries(const std::string& path);

// The texts that tell one local file from the other in errors and logs.
struct FileTexts {
  std::string_view createContext;  // "create config file"
  std::string_view created;        // "Created empty config file"
  std::string_view read;           // "Read config file from filesystem"
  std::string_view wrote;          // "Wrote config file to filesystem"
};

// Loads a JSON file into a T, creating it empty when missing. A file that does
// not decode whole (truncated, empty, corrupted) is an error, never a partial T.
// Holds mu, the store's lock, so leftovers of interrupted writes can be removed
// without touching a write in progress.
template <class T>
Result<T> loadJsonFile(const std::string& path, std::mutex& mu, const FileTexts& texts, const log::Logger& logger) {
  Result<std::string> text;
  {
    std::lock_guard lock(mu);
    for (const std::string& leftover : removeLeftoverTemporaries(path)) {
      logger.info("Removed unfinished temporary file", {{"filename", leftover}});
    }
    if (auto r = ensureFileExists(path, texts.createContext, texts.created, logger); !r) return fail(r.error());
    text = readFile(path);
  }
  if (!text) return fail("read file", text.error());
  auto value = json::decode<T>(*text);
  if (!value) return fail("unmarshal JSON", value.error());
  logger.debug(texts.read, {{"filename", path}});
  return value;
}

// Stores a T as the file's new content; stores holding the same mutex never interleave.
template <class T>
Result<void> storeJsonFile(const std::string& path, const T& value, std::mutex& mu, const FileTexts& texts,
                           const log::Logger& logger) {
  auto text = json::encode(value);
  if (!text) return fail("marshal JSON", text.error());
  {
    std::lock_guard lock(mu);
    if (auto r = replaceFile(path, *text); !r) return fail("write file", r.error());
  }
  logger.debug(texts.wrote, {{"filename", path}});
  return {};
}

}  // namespace loadwarden::backend
