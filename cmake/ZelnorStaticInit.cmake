# No static initialisation: nothing runs before `main` and nothing at exit. Every library source is
# compiled with clang's -Wglobal-constructors (a namespace-scope object initialised or destroyed by
# code) and -Wexit-time-destructors (any object of static storage, function-local ones included,
# with a destructor), which the main build (ZELNOR_WERROR) makes errors. Fixed data is constexpr;
# what needs a constructor is a function-local reference to a heap object built at first use and
# never destroyed (`static const T& x = *new T(...)`); CONTRIBUTING.md has the rule.
#
# The one exception are the sentinel errors: their identity is the object, which must exist before
# anything can fail. The files that define them are listed here, each with its reason, and compile
# without the two warnings (a source with options of its own leaves its unity batch). A file belongs
# here only when the objects it holds at namespace scope are sentinels; the rest of its code
# follows the rule unchecked (a family's sentinels are best kept in a file of their own, as the
# first group below).
set(ZELNOR_STATIC_INIT_ALLOWED
  # Sentinel lists: a file that defines a library's sentinels and nothing else.
  zelnor/base/files/errors.cpp  # 3 sentinels (ErrExist ...)
  zelnor/capability/capabilitycanvas/errors.cpp  # 4 sentinels (ErrBusy ...)
  zelnor/capability/capabilitygeneration/errors.cpp  # 4 sentinels (ErrTargetSuperseded ...)
  zelnor/capability/capabilityimage/errors.cpp  # 4 sentinels (ErrIntegrity ...)
  zelnor/capability/capabilitytasks/errors.cpp  # 4 sentinels (errResultPending ...)
  zelnor/capability/scopes/errors.cpp  # 7 sentinels (ErrNotFound ...)
  zelnor/capability/workspaceownership/errors.cpp  # 8 sentinels (ErrWorkspaceSelectionInvalid ...)
  zelnor/database/errors.cpp  # the sentinels of database/errors.def (one line each)
  zelnor/database/publishing/tvrelease/errors.cpp  # errIncomplete
  zelnor/database/resourcedomain/errors.cpp  # ErrLegacyResourceReadOnly
  zelnor/nativeprotocol/errors.cpp  # the sentinels of nativeprotocol/errors.def (one line each)
  zelnor/orm/errors.cpp  # 11 sentinels (ErrTxCommitRollback ...)
  zelnor/workflow/catalog/errors.cpp  # 2 sentinels (ErrWorkflowAppConflict ...)
  zelnor/workflow/errors.cpp  # 9 sentinels (ErrNodeForbidden ...)
  zelnor/workflow/nativeruns/errors.cpp  # 3 sentinels (ErrNativeMemberDispatchAttention ...)
  # Sentinels of one file, defined beside the code that returns them and matches them with Is().
  zelnor/base/context.cpp  # 2 sentinels (Canceled ...)
  zelnor/base/flags.cpp  # 3 sentinels (ErrHelp ...)
  zelnor/base/http/client.cpp  # ErrBodyTooLarge
  zelnor/base/process.cpp  # 3 sentinels (ErrNotFound ...)
  zelnor/capability/personalkey/personalkey.cpp  # 7 sentinels (ErrUnauthorized ...)
  zelnor/capabilitycli/bridge/plugin_upstream.cpp  # 3 sentinels (errPluginCredentialLifecycle ...)
  zelnor/capabilitycli/core/environments.cpp  # 23 sentinels (errReleaseConfiguration ...)
  zelnor/capabilitycli/core/managed_profile.cpp  # 5 sentinels (errProfileUnavailable ...)
  zelnor/capabilitycli/skill.cpp  # 7 sentinels (ErrVariant ...)
  zelnor/capabilitycli/transfer.cpp  # 15 sentinels (errInvalidUploadFile ...)
  zelnor/capabilitycli/update/update_preference.cpp  # errNoReleaseToSnooze
  zelnor/capabilitymcp/client/private_files.cpp  # 5 sentinels (errPrivatePath ...)
  zelnor/capabilitymcp/client/session.cpp  # 7 sentinels (ErrRedirectsDisabled ...)
  zelnor/capabilitymcp/login/browser.cpp  # errCannotOpenBrowser
  zelnor/capabilitymcp/login/callback.cpp  # 3 sentinels (ErrAuthorizationDenied ...)
  zelnor/capabilitymcp/login/endpoints.cpp  # 8 sentinels (errOAuthResponse ...)
  zelnor/capabilitymcp/login/profile_locks.cpp  # 3 sentinels (errUnsafeLockPath ...)
  zelnor/capabilitymcp/login/refresh_journal.cpp  # 13 sentinels (errRefreshBusy ...)
  zelnor/capabilitymcp/login/revocation.cpp  # 5 sentinels (errInvalidRevocationCredential ...)
  zelnor/capabilitymcp/login/signin.cpp  # 16 sentinels (errLoginTimedOut ...)
  zelnor/capabilitymcp/login/token_exchange.cpp  # 5 sentinels (ErrRefreshNotSent ...)
  zelnor/common/credits/credits.cpp  # ErrInsufficientCredits
  zelnor/common/mediaprobe/mediaprobe.cpp  # 3 sentinels (ErrExecutableUnavailable ...)
  zelnor/common/plombilling/snapshot.cpp  # ErrInvalidSnapshot
  zelnor/database/accounts/accounts/personal_keys.cpp  # errPersonalKeyOwnersGrew
  zelnor/database/conversations/threads/threads.cpp  # ErrChatTextInvalid
  zelnor/database/publishing/templates/templates.cpp  # ErrTemplateInvalidText
  zelnor/database/publishing/trending/trending.cpp  # ErrTrendingTemplateInvalidText
  zelnor/database/timeline/taskstate/prepare_fallback.cpp  # ErrAgentPlatformPrepareFallbackInvalidText
  zelnor/mcp/http_client.cpp  # kStopReading
  zelnor/mcp/transport.cpp  # ErrClosed
  zelnor/obs/metrics.cpp  # 4 sentinels (ErrAlreadyRegistered ...)
  zelnor/workflow/freegeneration/policy.cpp  # 9 sentinels (ErrIdentityConflict ...)
  zelnor/workflow/freequeue/cancel.cpp  # ErrCanvasFreeRunCancelTooLarge
  zelnor/workflow/freequeue/capacity.cpp  # 2 sentinels (ErrFreeInvalidAggregateTime ...)
  zelnor/workflow/freequeue/daily.cpp  # ErrFreeHistoryAccountingConflict
  zelnor/workflow/freequeue/grants.cpp  # 5 sentinels (ErrInvalidFreeGrant ...)
  zelnor/workflow/freequeue/pools.cpp  # ErrFreePoolAccountingConflict
  zelnor/workflow/runs/admission.cpp  # ErrCanvasMediaNodeBusy
  zelnor/workflow/runs/launches.cpp  # ErrInternalWorkflowProjectCreateStale
)

# zelnor_static_init_check(TARGET): TARGET's sources compile with the two warnings, but for the
# allowlisted ones (g++ has no such warnings; the check is clang's). The test-support libraries
# under tests/ are not checked: they run in test processes only.
function(zelnor_static_init_check name)
  get_target_property(dir ${name} SOURCE_DIR)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR dir MATCHES "^${PROJECT_SOURCE_DIR}/tests/support")
    return()
  endif()
  target_compile_options(${name} PRIVATE -Wglobal-constructors -Wexit-time-destructors)
  get_target_property(sources ${name} SOURCES)
  foreach(source ${sources})
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${path})
    if(rel IN_LIST ZELNOR_STATIC_INIT_ALLOWED)
      set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES COMPILE_OPTIONS
                                  "-Wno-global-constructors;-Wno-exit-time-destructors")
    endif()
  endforeach()
endfunction()
