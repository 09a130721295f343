/*
 * Loads, checks, renews and saves the stored OAuth credential of a profile, and fills a connection
 * from it. PrepareProfileWithRejectedToken leads the way: it secures the directory, takes the
 * profile lock, reads the credential and, when renewal is due, has RefreshLocked rotate and save
 * it before reading it again. A save goes through a private staging file that replaces the profile
 * only once it is written, synced and closed. Other functions archive a recovery file and list the
 * files left behind by interrupted or failed work. The clock travels in the context, so that
 * expiry can be judged against a chosen time.
 */
#include "zelnor/capabilitycli/core/managed_profile.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "zelnor/base/files/errors.h"
#include "zelnor/capability/scopes/scopes.h"
#include "zelnor/capabilitycli/core/managed_profile_internal.h"
#include "zelnor/capabilitymcp/client/private_files.h"
#include "zelnor/capabilitymcp/login/profile_locks.h"
#include "zelnor/capabilitymcp/login/refresh_journal.h"

namespace zelnor::capabilitycli {

// Registers --environment (bound to environment) and --client-config (bound to configPath).
void environmentFlags(connection& conn, FlagSet& set);

namespace client = capabilitymcp::client;
namespace login = capabilitymcp::login;

namespace {

const ContextKey<Clock> kProfileClockKey;

// Every failure to read or decode a profile becomes this one error, so the underlying cause does
// not reach the caller.
const Error errProfileUnavailable = Error::New(std::string(kProfileUnavailableMessage));
const Error errProfileDirectoryNotPrivate =
    Error::New("Profile directory is not private; use --profile in a private directory");
const Error errCannotPersistRotated =
    Error::New("Cannot persist rotated credential; journal retained for recovery");
const Error errCannotSecureRefreshDirectory =
    Error::New("Cannot secure refresh directory; journal retained");
const Error errRotatedPersistenceUncertain = Error::New(
    "Rotated profile persistence uncertain; retain profile and refresh journal and retry auth "
    "refresh, never replay an old token manually");

// An empty dir would give the absolute path "/name"; ProfileDirectory returns "." for a bare file
// name, which keeps the result relative.
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Removes a file or an empty directory, ignoring every error (clean-up of staging directories).
void RemoveQuietly(const std::string& path) { (void)::remove(path.c_str()); }

}  // namespace

Context WithProfileClock(const Context& ctx, Clock now) {
  return WithValue(ctx, kProfileClockKey, std::move(now));
}

// A missing clock and an empty function both fall back to the system clock, so the result can be
// called without a check.
Clock ProfileClockFrom(const Context& ctx) {
  if (const Clock* c = ctx.Value(kProfileClockKey); c != nullptr && *c) return *c;
  return SystemClock();
}

// Works on the text alone: "a/p.json" gives "a", "/p.json" gives "/" and "p.json" gives ".".
std::string ProfileDirectory(std::string_view profile) {
  const size_t slash = profile.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(profile.substr(0, slash));
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Only ENOENT
// means absent; other failures, such as a denied search permission, are returned as errors. errno
// is copied at once, before a later call can change it.
Result<bool> PathExists(std::string_view path) {
  struct stat st;
  const std::string p(path);
  if (::lstat(p.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return Fail(files::PathErrorFromErrno("lstat", p, err));
}

Result<login::CredentialFile> ReadProfileCredential(const Context& ctx, std::string_view path,
                                                    const environmentConfig& selected) {
  Result<std::string> bytes = client::ReadPrivateFile(ctx, path);
  if (!bytes) return Fail(errProfileUnavailable);
  return decodeProfileCredential(*bytes, selected);
}

// Accepts a credential only if it belongs to the selected environment: issuer, resource and client
// ID must match exactly. Success also guarantees a token that is present, has a non-zero expiry
// and is of type "Bearer" in exactly that spelling, which lets PrepareProfileWithRejectedToken
// dereference Token without a test.
Result<login::CredentialFile> decodeProfileCredential(std::string_view bytes,
                                                      const environmentConfig& selected) {
  login::CredentialFile cred;
  if (!json::Unmarshal(bytes, &cred)) return Fail(errProfileUnavailable);
  const client::OAuthFile& f = cred.OAuthFile;
  if (f.Issuer != selected.Issuer || f.Resource != selected.MCPURL ||
      f.ClientID != selected.CLIClientID) {
    return Fail(errProfileUnavailable);
  }
  if (f.Subject.empty() || f.WorkspaceID.empty() || cred.GrantID.empty() ||
      !capabilityauth::ValidOAuthSelection(f.WorkspaceID, cred.GrantID)) {
    return Fail(errProfileUnavailable);
  }
  if (cred.Scope.empty()) return Fail(errProfileUnavailable);
  if (!f.Token || f.Token->AccessToken.empty() || f.Token->TokenType != "Bearer" ||
      f.Token->Expiry.IsZero()) {
    return Fail(errProfileUnavailable);
  }
  return cred;
}

// Takes the bytes as a Result, so an encoding failure from SaveProfile takes the same path as a
// failed write: the file is closed and the target stays untouched. The staged file is left in
// place on failure; removing it is up to the owner of the staging directory.
Status internal::saveProfileBytes(const Context& ctx, std::string_view target,
                                  std::string_view staging, Result<std::string> bytes) {
  const std::string staged = Join(staging, kStagingFileName);
  Result<client::PrivateFile> created = client::CreatePrivateFile(ctx, staged);
  if (!created) return Fail(created.error());
  client::PrivateFile file = std::move(*created);
  Error first;
  if (!bytes) {
    first = bytes.error();
  } else if (Status st = file.Write(ctx, *bytes); !st) {
    first = st.error();
  } else if (Status synced = file.Sync(ctx); !synced) {
    first = synced.error();
  }
  // Close runs even after a failure, but the earlier error wins, since it is nearer the cause. A
  // failed close alone also stops the replacement.
  Status closed = file.Close();
  if (!first.IsNil()) return first;
  if (!closed) return Fail(closed.error());

  Result<bool> exists = PathExists(target);
  if (!exists) return Fail(exists.error());
  // An existing target must itself read as a private file before it is replaced; its content is
  // not used.
  if (*exists) {
    if (Result<std::string> current = client::ReadPrivateFile(ctx, target); !current) {
      return Fail(current.error());
    }
  }
  return client::ReplacePrivateFile(ctx, staged, target);
}

Status SaveProfile(const Context& ctx, std::string_view target, std::string_view staging,
                   const login::CredentialFile& record) {
  return internal::saveProfileBytes(ctx, target, staging, login::EncodeCredentialFile(record));
}

// A path that does not exist is a success, so the call can be repeated. If the lookup itself
// fails, the read that follows decides the outcome.
Status ArchiveRecovery(const Context& ctx, std::string_view path) {
  Result<bool> exists = PathExists(path);
  if (exists && !*exists) return Ok();
  if (Result<std::string> content = client::ReadPrivateFile(ctx, path); !content) {
    return Fail(content.error());
  }
  // Each archive gets a new directory beside the path, so an earlier archive keeps its file under
  // the same fixed name.
  Result<std::string> archive = client::CreatePrivateTempDirectory(
      ctx, ProfileDirectory(path), std::string(kArchivePrefix) + "*");
  if (!archive) return Fail(archive.error());
  if (Status st = client::EnsurePrivateDirectory(ctx, *archive); !st) return Fail(st.error());
  return client::ReplacePrivateFile(ctx, path, Join(*archive, kArchivedFileName));
}

// Reports paths without reading or changing them. A directory that cannot be opened adds nothing
// from the scan, but the two suffixed paths beside the profile are still checked.
std::vector<std::string> RetainedRecoveryFiles(std::string_view profile) {
  std::vector<std::string> found;
  const std::string dir = ProfileDirectory(profile);
  auto keep = [&found](const std::string& path) {
    Result<bool> exists = PathExists(path);
    // An entry that cannot even be looked at is listed too: it may hold a credential.
    if (!exists || *exists) found.push_back(path);
  };
  if (DIR* d = ::opendir(dir.c_str()); d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      const std::string sub = Join(dir, name);
      if (name.starts_with(kArchivePrefix)) {
        keep(Join(sub, kArchivedFileName));
      } else if (name.starts_with(kLoginStagingPrefix)) {
        // A sign-in staging directory: a verified credential is retained there as oauth.json
        // when the profile could not be saved; credential.json may be a half-written copy.
        struct stat st;
        // Without this test a plain file with the prefix would be listed, because a lookup below
        // it fails with ENOTDIR and keep lists failed lookups.
        if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        keep(Join(sub, "oauth.json"));
        keep(Join(sub, kStagingFileName));
      } else if (name.starts_with(kRefreshStagingPrefix)) {
        struct stat st;
        if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        keep(Join(sub, kStagingFileName));
      }
    }
    ::closedir(d);
  }
  for (std::string_view suffix : {kRetiredLoginRecoverySuffix, kRetiredPendingRefreshSuffix}) {
    keep(std::string(profile) + std::string(suffix));
  }
  // readdir gives no fixed order, so sorting makes the result stable.
  std::sort(found.begin(), found.end());
  return found;
}

void environmentFlags(connection& conn, FlagSet& set) {
  set.String("environment", &conn.environment, "dev, pre or prod (ZELNOR_ENVIRONMENT)");
  set.String("client-config", &conn.configPath,
             "public environment JSON file (ZELNOR_CLIENT_CONFIG)");
}

// The caller must hold the profile lock, as PrepareProfileWithRejectedToken does. Once
// RefreshManaged succeeds the credential has been rotated, so later failures are reported with
// fixed messages that say what is retained, not with their own causes.
Status RefreshLocked(const Context& ctx, const connection& conn) {
  Result<login::CredentialFile> rotated = login::RefreshManaged(
      ctx, conn.profile, conn.selected.Issuer, conn.selected.MCPURL, conn.selected.CLIClientID);
  if (!rotated) return Fail(rotated.error());
  Result<std::string> staging = client::CreatePrivateTempDirectory(
      ctx, ProfileDirectory(conn.profile), std::string(kRefreshStagingPrefix) + "*");
  if (!staging) return errCannotPersistRotated;
  // The file goes first, since remove deletes only an empty directory. After a successful save the
  // staged file may already be gone, which RemoveQuietly ignores.
  struct CleanUp {
    std::string dir;
    ~CleanUp() {
      RemoveQuietly(Join(dir, kStagingFileName));
      RemoveQuietly(dir);
    }
  } clean_up{*staging};
  if (Status st = client::EnsurePrivateDirectory(ctx, *staging); !st) {
    return errCannotSecureRefreshDirectory;
  }
  if (Status st = SaveProfile(ctx, conn.profile, *staging, *rotated); !st) {
    return errRotatedPersistenceUncertain;
  }
  return Ok();
}

// Fills conn only after every check has passed, so a failure leaves it unchanged.
Status PrepareProfileWithRejectedToken(const Context& ctx, connection& conn, bool force,
                                       std::string_view rejected) {
  if (Status st = client::EnsurePrivateDirectory(ctx, ProfileDirectory(conn.profile)); !st) {
    return errProfileDirectoryNotPrivate;
  }
  Result<login::ReleaseFunc> unlock = login::LockProfile(ctx, conn.profile);
  if (!unlock) return Fail(unlock.error());
  // Releases the lock on every return below, after any renewal and the second read.
  struct Unlock {
    login::ReleaseFunc f;
    ~Unlock() { f(); }
  } unlock_on_return{*unlock};

  // Read under the lock, so a renewal finished by another command while this one waited is seen
  // here.
  Result<login::CredentialFile> cred = ReadProfileCredential(ctx, conn.profile, conn.selected);
  if (!cred) return Fail(cred.error());
  const Time now = ProfileClockFrom(ctx)();
  const client::OAuthToken& token = *cred->OAuthFile.Token;
  // Due as soon as now plus the window reaches the expiry: with a window of 60 seconds, a token
  // expiring at 12:01:00 would be due from 12:00:00 on, that second included.
  bool due = !now.Add(kRenewalWindow).Before(token.Expiry);
  // With force the expiry no longer counts, and an empty rejected always renews.
  if (force) {
    // After a rejection: renew only when the rejected token is still the profile's; otherwise
    // another command has renewed it already and its token is used as it is.
    due = rejected.empty() || rejected == token.AccessToken;
  }
  if (due) {
    if (Status st = RefreshLocked(ctx, conn); !st) return Fail(st.error());
    // Reading back puts the saved profile through the same checks as any other. The assignment
    // replaces what token refers to, so token must not be used from here on.
    cred = ReadProfileCredential(ctx, conn.profile, conn.selected);
    if (!cred) return Fail(cred.error());
  }

  conn.url = cred->OAuthFile.Resource;
  conn.file = conn.profile;
  conn.accessToken = cred->OAuthFile.Token->AccessToken;
  // A backend or workspace already set on the connection takes precedence over the environment's
  // and the credential's.
  if (conn.backendID.empty()) conn.backendID = conn.selected.BackendID;
  if (conn.workspace.empty()) conn.workspace = cred->OAuthFile.WorkspaceID;
  return Ok();
}

}  // namespace zelnor::capabilitycli
