/*
 * Binds the shared local-file routines to idtags.json; loading and storing pass the same path and
 * mutex, so neither touches the file during the other.
 */
#include "backend/idtagstorage/idtagstorage.h"

#include "backend/localfile.h"

namespace loadwarden::backend::idtagstorage {
namespace {

constexpr FileTexts kTexts{"create idtags file", "Created empty idtags file", "Read id tags file from filesystem",
                           "Wrote id tags to filesystem"};

}  // namespace

Storage::Storage(log::LoggerPtr logger, std::string baseDir)
    : logger_(std::move(logger)), path_(joinPath(baseDir, "idtags.json")) {}

Result<IdTags> Storage::LoadIdTags() { return loadJsonFile<IdTags>(path_, storeMu_, kTexts, *logger_); }

// Tags that fail to encode are reported before the file is opened or the lock taken.
Result<void> Storage::StoreIdTags(const IdTags& tags) { return storeJsonFile(path_, tags, storeMu_, kTexts, *logger_); }

}  // namespace loadwarden::backend::idtagstorage
