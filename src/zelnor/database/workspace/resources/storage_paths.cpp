/*
 * Finds resources by storage address and stores user uploads. The public lookups put the address,
 * and at most one thread, project or user restriction, into a filter and hand it with a field name
 * to one of two shared functions. Those check the field first, settle empty input without a read,
 * and only then choose the read proxy or the legacy reader. Uploads run the other way: build a
 * record, write it, read it back, and on a unique violation use the single lookup to find what is
 * already stored.
 */
#include "zelnor/database/workspace/resources/storage_paths.h"

#include <set>
#include <string_view>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/common/projectupload/projectupload.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/resources/resources.h"
#include "zelnor/database/workspace/resources/storage_paths_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

// Both shared lookups call this before they look at the addresses, so a bad field is reported even
// when there is nothing to search for. The comparison is exact: "nas_path " with a trailing blank
// is refused.
Status checkResourcePathField(const ResourcePathField& field) {
  if (field == kResourcePathFieldNASPath || field == kResourcePathFieldOSSKey) return Ok();
  return Errorf("unsupported resource path field %q", field);
}

// Wraps one address in the one-element list that the single lookup insists on. Callers add their
// restriction to the returned filter afterwards.
LegacyResourceFilter pathFilter(const std::string& path) {
  LegacyResourceFilter f;
  f.Paths = std::vector<std::string>{path};
  return f;
}

// The object is built on first use and deliberately never deleted, so the reference stays valid
// for the whole process, including while other statics are being destroyed.
const ResourcePathField& nasPath() {
  static const ResourcePathField& field = *new ResourcePathField(kResourcePathFieldNASPath);
  return field;
}
const ResourcePathField& ossKey() {
  static const ResourcePathField& field = *new ResourcePathField(kResourcePathFieldOSSKey);
  return field;
}

Result<ResourcePO> userUpload(const Database& db, const Context& ctx, const std::string& thread_id,
                              int64_t user_id, const std::string& path, const std::string& name,
                              const std::string& project_id, std::string_view resource_type) {
  ResourcePO r;
  // The id comes from the context, so repeating an upload with a context that carries a fixed id
  // repeats the id too, and the second write can collide on it.
  r.ResourceID = common::projectupload::ResourceID(ctx);
  r.Name = name;
  r.Path = path;
  r.ThreadID = thread_id;
  r.UserID = user_id;
  r.ProjectID = project_id;
  r.ResourceType = std::string(resource_type);
  r.ResourceFrom = "user_upload";
  Status written = CreateResource(db, ctx, r);
  // Reading the record back returns it as the read route delivers it, not the local copy, which
  // has only the fields set above.
  if (written) return GetResource(db, ctx, r.ResourceID);
  // Only a unique violation may be answered with a stored resource. Any other failure must reach
  // the caller, even if the path exists.
  if (IsUniqueConstraintViolation(written.error())) {
    // The match is by thread and path, not by the new id, so the resource returned can have
    // another id, name or type than the one requested. If this lookup fails for whatever reason,
    // its error is dropped and the original write error is returned.
    LegacyResourceFilter f = pathFilter(path);
    f.ThreadID = thread_id;
    if (Result<ResourcePO> stored = getResourceByStoragePath(db, ctx, nasPath(), f)) return stored;
  }
  return Fail(written.error());
}

}  // namespace

Result<ResourcePO> getResourceByStoragePath(const Database& db, const Context& ctx,
                                            const ResourcePathField& field,
                                            const LegacyResourceFilter& filter) {
  if (Status st = checkResourcePathField(field); !st) return Fail(st.error());
  // The order of the tests matters: Paths is optional, and front() is undefined on an empty
  // vector, so presence and size are settled before the address is read.
  if (!filter.Paths || filter.Paths->size() != 1 || filter.Paths->front().empty()) {
    return Fail(orm::ErrRecordNotFound);
  }
  // The proxy's answer is final: a miss there does not go on to the legacy table. Only the proxy
  // receives the field; the legacy reader gets the filter alone.
  if (db.readProxy()) {
    Result<ResourceLookup> answer = db.readProxy()->GetResourceByStoragePath(ctx, field, filter);
    if (!answer) return Fail(answer.error());
    // Both the flag and the value are required, so an answer marked as found but carrying no
    // resource counts as not found.
    if (answer->Found && answer->Resource.has_value()) return std::move(*answer->Resource);
    return Fail(orm::ErrRecordNotFound);
  }
  return LegacyResourceReader(db.DB, false).Get(ctx, filter);
}

Result<std::vector<ResourcePO>> getResourcesByStoragePaths(const Database& db, const Context& ctx,
                                                           const ResourcePathField& field,
                                                           const std::string& project_id,
                                                           const std::vector<std::string>& paths) {
  if (Status st = checkResourcePathField(field); !st) return Fail(st.error());
  std::vector<std::string> reduced;
  // The views point into the caller's strings, which stay put during the loop. Views into reduced
  // could dangle when that vector grows and moves its strings.
  std::set<std::string_view> seen;
  for (const std::string& p : paths) {
    // insert().second is true only for the first occurrence, so {"", "/nas/v1.png", "B",
    // "/nas/v1.png"} becomes {"/nas/v1.png", "B"} in that order.
    if (!p.empty() && seen.insert(p).second) reduced.push_back(p);
  }
  // Unlike the single lookup, having nothing to search for is a success here, with an empty list.
  if (reduced.empty()) return std::vector<ResourcePO>{};
  LegacyResourceFilter filter;
  filter.ProjectID = project_id;
  filter.Paths = std::move(reduced);
  if (db.readProxy()) return db.readProxy()->GetResourcesByStoragePaths(ctx, field, filter);
  return LegacyResourceReader(db.DB, false).List(ctx, filter);
}

Result<ResourcePO> GetResourceByNASPath(const Database& db, const Context& ctx,
                                        const std::string& path) {
  return getResourceByStoragePath(db, ctx, nasPath(), pathFilter(path));
}

Result<ResourcePO> GetResourceByOSSKey(const Database& db, const Context& ctx,
                                       const std::string& key) {
  return getResourceByStoragePath(db, ctx, ossKey(), pathFilter(key));
}

Result<ResourcePO> GetResourceByThreadIDAndNASPath(const Database& db, const Context& ctx,
                                                   const std::string& thread_id,
                                                   const std::string& path) {
  LegacyResourceFilter f = pathFilter(path);
  f.ThreadID = thread_id;
  return getResourceByStoragePath(db, ctx, nasPath(), f);
}

Result<ResourcePO> GetResourceByThreadIDAndOSSKey(const Database& db, const Context& ctx,
                                                  const std::string& thread_id,
                                                  const std::string& key) {
  // An object key travels in Paths just like a NAS path; the field passed below is what tells the
  // proxy which address is meant.
  LegacyResourceFilter f = pathFilter(key);
  f.ThreadID = thread_id;
  return getResourceByStoragePath(db, ctx, ossKey(), f);
}

Result<ResourcePO> GetResourceByProjectIDAndNASPath(const Database& db, const Context& ctx,
                                                    const std::string& project_id,
                                                    const std::string& path) {
  LegacyResourceFilter f = pathFilter(path);
  f.ProjectID = project_id;
  return getResourceByStoragePath(db, ctx, nasPath(), f);
}

Result<ResourcePO> GetResourceByProjectIDAndOSSKey(const Database& db, const Context& ctx,
                                                   const std::string& project_id,
                                                   const std::string& key) {
  LegacyResourceFilter f = pathFilter(key);
  f.ProjectID = project_id;
  return getResourceByStoragePath(db, ctx, ossKey(), f);
}

Result<ResourcePO> GetResourceByUserIDAndNASPath(const Database& db, const Context& ctx,
                                                 int64_t user_id, const std::string& path) {
  LegacyResourceFilter f = pathFilter(path);
  f.UserID = user_id;
  return getResourceByStoragePath(db, ctx, nasPath(), f);
}

Result<ResourcePO> GetResourceByUserIDAndOSSKey(const Database& db, const Context& ctx,
                                                int64_t user_id, const std::string& key) {
  LegacyResourceFilter f = pathFilter(key);
  f.UserID = user_id;
  return getResourceByStoragePath(db, ctx, ossKey(), f);
}

Result<std::vector<ResourcePO>> GetResourcesByProjectIDAndNASPaths(
    const Database& db, const Context& ctx, const std::string& project_id,
    const std::vector<std::string>& paths) {
  // Because repeated addresses are merged, the result cannot be paired with the input by position;
  // match on the address of each record.
  return getResourcesByStoragePaths(db, ctx, nasPath(), project_id, paths);
}

Result<std::vector<ResourcePO>> GetResourcesByProjectIDAndOSSKeys(
    const Database& db, const Context& ctx, const std::string& project_id,
    const std::vector<std::string>& keys) {
  return getResourcesByStoragePaths(db, ctx, ossKey(), project_id, keys);
}

std::string ObjectStorageKey(const ResourcePO& resource) {
  std::string_view key = TrimSpace(resource.OSSKey);
  // A key with a leading slash is discarded, not stripped: "/abs/key" with an empty path gives an
  // empty result.
  if (!key.empty() && key.front() != '/') return std::string(key);
  // Blanks go first, then slashes, so " //one/two/ " becomes "one/two". Blanks are not trimmed
  // again, so any that sit inside the outer slashes stay.
  std::string_view path = TrimSpace(resource.Path);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// The type word applies to a newly written record only. Uploading an image to a path where the
// thread already has a video returns the video unchanged.
Result<ResourcePO> UserUploadImage(const Database& db, const Context& ctx,
                                   const std::string& thread_id, int64_t user_id,
                                   const std::string& path, const std::string& name,
                                   const std::string& project_id) {
  return userUpload(db, ctx, thread_id, user_id, path, name, project_id, "image");
}

Result<ResourcePO> UserUploadAudio(const Database& db, const Context& ctx,
                                   const std::string& thread_id, int64_t user_id,
                                   const std::string& path, const std::string& name,
                                   const std::string& project_id) {
  return userUpload(db, ctx, thread_id, user_id, path, name, project_id, "audio");
}

Result<ResourcePO> UserUploadVideo(const Database& db, const Context& ctx,
                                   const std::string& thread_id, int64_t user_id,
                                   const std::string& path, const std::string& name,
                                   const std::string& project_id) {
  return userUpload(db, ctx, thread_id, user_id, path, name, project_id, "video");
}

// The caller's choice of function alone decides the type; neither the path nor the name is
// examined.
Result<ResourcePO> UserUploadFile(const Database& db, const Context& ctx,
                                  const std::string& thread_id, int64_t user_id,
                                  const std::string& path, const std::string& name,
                                  const std::string& project_id) {
  return userUpload(db, ctx, thread_id, user_id, path, name, project_id, "file");
}

}  // namespace zelnor::database
