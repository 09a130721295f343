/*
 * Pins the behaviour of the free generation policy functions: which documents are accepted and
 * with what error text, how long a request waits, how resolution names are normalised, and what
 * copying and hashing must preserve. Most tests start from one small valid document, change as
 * little as possible and look at the result. The validation table therefore depends on the exact
 * numbers in that document, because many cases sit right at a limit it sets. The hash tests
 * compare digests with each other, not with fixed values.
 */
#include "zelnor/workflow/freegeneration/policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::workflow::freegeneration {
namespace {

// For well-formed literals only, as the parse result is dereferenced directly.
Time at(const char* text) { return *Time::ParseRFC3339(text); }

// A valid schema-3 document: two abilities, one subscription campaign.
Config validConfig() {
  // Has to stay valid as a whole. Each case in the validation table breaks it in one place, and a
  // second problem here could be reported first and hide the one under test.
  Config c;
  c.SchemaVersion = 3;
  c.Revision = 7;
  c.Enabled = true;
  // The 4 is the ceiling for later_max_concurrent in the cases below: 5 is refused and 4 is
  // accepted.
  c.WorkspacePool = {4, 100, std::nullopt};
  // The last number is the longest queue wait, 600 for "img" and 3600 for "vid". The smaller one
  // bounds a fixed campaign wait, which is why the cases below try 600 and 599.
  c.Abilities = std::map<std::string, Ability>{
      {"img", {"image", true, 8, 200, 0, 600}},
      {"vid", {"video", true, 2, 50, 30, 3600}},
  };
  Campaign camp;
  camp.ID = "spring";
  camp.Enabled = true;
  camp.Priority = 1;
  camp.StartsAt = at("2026-01-01T00:00:00Z");
  camp.EndsAt = at("2026-06-01T00:00:00Z");
  camp.AbilityKeys = std::vector<std::string>{"img", "vid"};
  // "vid" offers 720p, 1080p and 4k but not 2k. The resolution policy cases rely on that gap.
  camp.AbilityResolutions = {{"img", std::vector<std::string>{"1k", "2k"}},
                             {"vid", std::vector<std::string>{"720p", "1080p", "4k"}}};
  // Covers plan levels 1 and 2 with monthly billing. The overlap case adds a rule that meets this
  // one at level 2.
  camp.SubscriptionRules = {
      {"r1", std::vector<int64_t>{1, 2}, std::vector<std::string>{"month"}, 30}};
  c.Campaigns = std::vector<Campaign>{camp};
  // The first value, a check interval of 30, and the third, a reservation lease of 90, are tied
  // together: the lease has to be longer than the interval.
  c.Runtime = {30, 64, 90, 5, 5, 50, 60, 30, 60, 5, 2000};
  return c;
}

// Returns a reference into c, so a change through it edits the document. Campaigns must be present
// and not empty, and adding campaigns can leave an earlier reference dangling.
Campaign& firstCampaign(Config& c) { return (*c.Campaigns)[0]; }

// One edit to the valid document and the exact error text it must lead to.
struct ValidateCase {
  std::string name;
  // Edits the Config in place, on a copy made for that case alone.
  std::function<void(Config&)> change;
  std::string message;  // "" = valid
};

// Validate stops at the first problem it meets, so the expected text fixes the order of the checks
// as well as their wording. Moving a check or rewording a message shows up here.
TEST(FreeGenerationPolicy, ValidateReportsTheFirstFailureInOrder) {
  const std::vector<ValidateCase> cases = {
      {"valid", [](Config&) {}, ""},
      {"schema 0", [](Config& c) { c.SchemaVersion = 0; },
       "free generation: unsupported schema or revision"},
      {"schema 4 before anything else",
       [](Config& c) {
         // Two faults at once: the empty catalog would give "invalid catalog size" by itself, so
         // the expected text proves that the schema is checked first.
         c.SchemaVersion = 4;
         c.Abilities->clear();
       },
       "free generation: unsupported schema or revision"},
      {"revision 0", [](Config& c) { c.Revision = 0; },
       "free generation: unsupported schema or revision"},
      {"workspace waiting 100001", [](Config& c) { c.WorkspacePool.MaxWaiting = 100001; },
       "free generation: invalid workspace limits"},
      {"workspace concurrent 0", [](Config& c) { c.WorkspacePool.MaxConcurrent = 0; },
       "free generation: invalid workspace limits"},
      {"concurrency policy in schema 2",
       [](Config& c) {
         // The policy itself has good values, so the older schema is the only reason to refuse it.
         c.SchemaVersion = 2;
         c.WorkspacePool.ConcurrencyPolicy = ConcurrencyPolicy{"daily_tiered", 3, 2};
       },
       "free generation: workspace concurrency policy requires schema_version 3"},
      {"concurrency policy mode",
       [](Config& c) {
         c.WorkspacePool.ConcurrencyPolicy = ConcurrencyPolicy{"fixed", 3, 2};
       },
       "free generation: invalid workspace concurrency policy"},
      {"concurrency policy later above pool",
       [](Config& c) {
         // One above the pool's max_concurrent of 4.
         c.WorkspacePool.ConcurrencyPolicy = ConcurrencyPolicy{"daily_tiered", 3, 5};
       },
       "free generation: invalid workspace later_max_concurrent"},
      {"concurrency policy valid",
       [](Config& c) {
         // Equal to the pool's limit, which is still allowed.
         c.WorkspacePool.ConcurrencyPolicy = ConcurrencyPolicy{"daily_tiered", 3, 4};
       },
       ""},
      {"no abilities", [](Config& c) { c.Abilities->clear(); },
       "free generation: invalid catalog size"},
      {"257 abilities",
       [](Config& c) {
         // 255 new keys plus "img" and "vid" make 257. Each added ability is valid by itself, so
         // the size is what fails.
         for (int i = 0; i < 255; ++i)
           (*c.Abilities)["a" + std::to_string(i)] = {"image", true, 1, 1, 0, 1};
       },
       "free generation: invalid catalog size"},
      {"129 campaigns",
       [](Config& c) {
         // Copied by value because push_back may move the vector's elements, which would leave a
         // reference to the first one dangling.
         Campaign base = firstCampaign(c);
         // 128 copies with the IDs c0 to c127 join "spring" for a total of 129. The IDs differ so
         // that the count is the only fault.
         for (int i = 0; i < 128; ++i) {
           base.ID = "c" + std::to_string(i);
           c.Campaigns->push_back(base);
         }
       },
       "free generation: invalid catalog size"},
      {"no campaigns is valid", [](Config& c) { c.Campaigns.reset(); }, ""},
      {"ability key with a blank",
       [](Config& c) { (*c.Abilities)[" video"] = {"video", true, 1, 1, 0, 10}; },
       "free generation: invalid ability \" video\""},
      {"ability media type", [](Config& c) { (*c.Abilities)["img"].MediaType = "audio"; },
       "free generation: invalid ability \"img\""},
      {"min wait equals max queue wait",
       [](Config& c) { (*c.Abilities)["img"].MinWaitSeconds = 600; },
       "free generation: invalid ability limits for \"img\""},
      {"max queue wait 86401", [](Config& c) { (*c.Abilities)["img"].MaxQueueWaitSeconds = 86401; },
       "free generation: invalid ability limits for \"img\""},
      {"excluded user 0",
       [](Config& c) {
         // 5 is acceptable, so the failure comes from 0 and the whole list has to be scanned.
         c.ExcludedUserIDs = {5, 0};
       },
       "free generation: invalid excluded user"},
      {"excluded user repeated",
       [](Config& c) {
         c.ExcludedUserIDs = {5, 5};
       },
       "free generation: invalid excluded user"},
      {"10001 excluded users",
       [](Config& c) {
         // The IDs are positive and distinct, which leaves the length as the only fault.
         for (int64_t i = 1; i <= 10001; ++i) c.ExcludedUserIDs.push_back(i);
       },
       "free generation: too many excluded users"},
      {"campaign id blank", [](Config& c) { firstCampaign(c).ID = "spring "; },
       "free generation: invalid campaign \"spring \""},
      {"campaign repeated", [](Config& c) { c.Campaigns->push_back(firstCampaign(c)); },
       "free generation: invalid campaign \"spring\""},
      {"campaign ends before it starts",
       [](Config& c) { firstCampaign(c).EndsAt = firstCampaign(c).StartsAt; },
       "free generation: invalid campaign \"spring\""},
      {"campaign without abilities", [](Config& c) { firstCampaign(c).AbilityKeys.reset(); },
       "free generation: invalid campaign \"spring\""},
      {"subscription campaign with benefit days",
       [](Config& c) { firstCampaign(c).BenefitDays = 30; },
       "free generation: invalid subscription rules for \"spring\""},
      {"subscription window invalid",
       [](Config& c) {
         // Mode "after" with no time to compare against.
         firstCampaign(c).SubscriptionTime = PurchaseWindow{"after", {}, {}, {}, {}};
       },
       "free generation: invalid subscription window for \"spring\""},
      {"rule with empty id names the campaign",
       [](Config& c) { firstCampaign(c).SubscriptionRules[0].ID = ""; },
       "free generation: invalid subscription rule for \"spring\""},
      {"plan levels 2 and 2",
       [](Config& c) {
         firstCampaign(c).SubscriptionRules[0].PlanLevels = std::vector<int64_t>{2, 2};
       },
       "free generation: invalid plan level"},
      {"interval week",
       [](Config& c) {
         firstCampaign(c).SubscriptionRules[0].Intervals = std::vector<std::string>{"week"};
       },
       "free generation: invalid subscription interval"},
      {"overlapping rules",
       [](Config& c) {
         // r2 has its own ID and its own benefit days, yet it clashes with r1 because both match
         // level 2 on a monthly plan. Two matching rules would leave the number of benefit days
         // ambiguous.
         firstCampaign(c).SubscriptionRules.push_back(
             {"r2", std::vector<int64_t>{2}, std::vector<std::string>{"month"}, 10});
       },
       "free generation: overlapping subscription rules"},
      {"video limit 0 seconds",
       [](Config& c) {
         // A limit that is present must be above zero. Leaving it out, as the second value does,
         // is the way to set no limit.
         firstCampaign(c).VideoLimits["vid"] = VideoLimits{0.0, std::nullopt};
       },
       "free generation: invalid video duration limit"},
      {"video limit on an image ability",
       [](Config& c) {
         // 10 seconds is a fine duration, but "img" is an image ability, so the entry is refused
         // for its media type.
         firstCampaign(c).VideoLimits["img"] = VideoLimits{10.0, std::nullopt};
       },
       "free generation: invalid video limit ability"},
      {"fixed wait equal to the queue wait",
       [](Config& c) {
         // 600 would fit under the 3600 of "vid", but it equals the queue wait of "img", and the
         // wait has to be strictly shorter for each ability of the campaign.
         firstCampaign(c).WaitPolicy = WaitPolicy{"fixed", 600, 0, {}, {}};
       },
       "free generation: invalid campaign wait"},
      {"fixed wait one second less",
       [](Config& c) {
         firstCampaign(c).WaitPolicy = WaitPolicy{"fixed", 599, 0, {}, {}};
       },
       ""},
      {"upscale 1440p",
       [](Config& c) {
         // 1440p gets its own message, ahead of the check against the campaign's list, which does
         // not contain it either.
         firstCampaign(c).ResolutionPolicy =
             ResolutionPolicy{"daily_tiered", 2, "1080p", "720p", "1440p", {"vid"}};
       },
       "free generation: resolution policy upscale target \"1440p\" is not a video enhancement "
       "resolution"},
      {"upscale equal to later",
       [](Config& c) {
         // Upscaling to the later resolution itself would change nothing, so the target must
         // differ from it.
         firstCampaign(c).ResolutionPolicy =
             ResolutionPolicy{"daily_tiered", 2, "1080p", "720p", "720p", {"vid"}};
       },
       "free generation: invalid resolution policy upscale resolution for \"spring\""},
      {"resolution policy valid",
       [](Config& c) {
         firstCampaign(c).ResolutionPolicy =
             ResolutionPolicy{"daily_tiered", 2, "1080p", "720p", "4k", {"vid"}};
       },
       ""},
      {"resolution policy names campaign resolutions",
       [](Config& c) {
         // 2k gets past the upscale target check that stops 1440p, and fails only because "vid"
         // does not list it in this campaign.
         firstCampaign(c).ResolutionPolicy =
             ResolutionPolicy{"daily_tiered", 2, "1080p", "720p", "2k", {"vid"}};
       },
       "free generation: resolution policy for \"vid\" must reference campaign resolutions"},
      {"resolution policy same resolutions",
       [](Config& c) {
         // The first and later resolutions have to differ, otherwise the policy would have no
         // tiers.
         firstCampaign(c).ResolutionPolicy =
             ResolutionPolicy{"daily_tiered", 2, "720p", "720p", "", {}};
       },
       "free generation: invalid resolution policy resolutions for \"spring\""},
      {"resolution policy unknown ability",
       [](Config& c) {
         firstCampaign(c).ResolutionPolicy =
             ResolutionPolicy{"daily_tiered", 2, "1k", "2k", "", {"other"}};
       },
       "free generation: invalid resolution policy ability \"other\""},
      {"campaign ability unknown",
       [](Config& c) { firstCampaign(c).AbilityKeys->push_back("nope"); },
       "free generation: invalid campaign ability \"nope\""},
      {"resolutions for one of two abilities",
       [](Config& c) { firstCampaign(c).AbilityResolutions.erase("vid"); },
       "free generation: explicit resolutions required for campaign \"spring\""},
      {"resolution 1080P",
       [](Config& c) {
         // NormalizeResolution would turn this into "1080p", but Validate does not repair the
         // document: a stored name must already be in its normalised form. The leading blank in
         // the next case fails for the same reason.
         firstCampaign(c).AbilityResolutions["vid"] = std::vector<std::string>{"1080P"};
       },
       "free generation: invalid resolution \"1080P\""},
      {"resolution with a leading blank",
       [](Config& c) {
         firstCampaign(c).AbilityResolutions["vid"] = std::vector<std::string>{" 720p"};
       },
       "free generation: invalid resolution \" 720p\""},
      {"resolution repeated",
       [](Config& c) {
         firstCampaign(c).AbilityResolutions["vid"] = std::vector<std::string>{"720p", "720p"};
       },
       "free generation: invalid resolution \"720p\""},
      {"schema 1 without resolutions is valid",
       [](Config& c) {
         // The older campaign form, with benefit days and a purchase window in place of
         // subscription rules. Schema 1 may leave out the resolutions, while the next case makes
         // the same edits under schema 2 and is refused.
         c.SchemaVersion = 1;
         Campaign& camp = firstCampaign(c);
         camp.SubscriptionRules.clear();
         camp.BenefitDays = 30;
         camp.PurchaseTime = PurchaseWindow{"after", {}, {}, {}, at("2025-01-01T00:00:00Z")};
         camp.AbilityResolutions.clear();
       },
       ""},
      {"schema 2 without resolutions",
       [](Config& c) {
         c.SchemaVersion = 2;
         Campaign& camp = firstCampaign(c);
         camp.SubscriptionRules.clear();
         camp.BenefitDays = 30;
         camp.PurchaseTime = PurchaseWindow{"after", {}, {}, {}, at("2025-01-01T00:00:00Z")};
         camp.AbilityResolutions.clear();
       },
       "free generation: explicit resolutions required for campaign \"spring\""},
      {"legacy campaign with rules",
       [](Config& c) {
         // Benefit days and a purchase window are added while rule r1 stays in place. The two
         // forms cannot be mixed in one campaign.
         c.SchemaVersion = 2;
         firstCampaign(c).BenefitDays = 30;
         firstCampaign(c).PurchaseTime =
             PurchaseWindow{"after", {}, {}, {}, at("2025-01-01T00:00:00Z")};
       },
       "free generation: invalid legacy campaign \"spring\""},
      {"lease equal to check interval",
       [](Config& c) { c.Runtime.UnsubmittedReservationLeaseSeconds = 30; },
       "free generation: invalid runtime bounds"},
      {"history per run 99", [](Config& c) { c.Runtime.MaxAdditionalHistoryEventsPerRun = 99; },
       "free generation: invalid runtime bounds"},
  };
  for (const ValidateCase& tc : cases) {
    // Built again for each case, so no edit carries over to the next.
    Config c = validConfig();
    tc.change(c);
    Status s = Validate(c);
    if (tc.message.empty()) {
      ZELNOR_EXPECT_OK(s) << tc.name << ": " << s.error().Text();
    } else {
      // An ASSERT, because the error text below may be read only when there is an error.
      ASSERT_FALSE(s.ok()) << tc.name;
      EXPECT_EQ(s.error().Text(), tc.message) << tc.name;
    }
  }
}

// Checks how a wait is picked from the policy, the fallback and the sequence number, and that bad
// input gives an error and not a clamped value.
TEST(FreeGenerationPolicy, WaitSeconds) {
  // The first 3 in a day wait 0 seconds and later ones wait 600.
  const WaitPolicy tiered{"daily_tiered", std::nullopt, 3, 0, 600};
  struct Case {
    std::optional<WaitPolicy> policy;
    int64_t fallback, sequence;
    // -1 can stand for failure because the waits expected here are zero or more.
    int64_t want;  // -1: ErrIdentityConflict
  };
  // With the tiered policy, sequence 3 still gets 0 and sequence 4 gets 600, so the count is
  // inclusive, and sequence 0 is refused because numbering starts at 1. The fallback counts only
  // when there is no policy, and then 86400 passes while 86401 and -1 do not. A policy must also
  // carry just the fields of its mode: "fixed" with a first count fails, and so does
  // "daily_tiered" without a later wait, even for sequence 1, which would not need it.
  const std::vector<Case> cases = {
      {tiered, 5, 1, 0},
      {tiered, 5, 3, 0},
      {tiered, 5, 4, 600},
      {tiered, 5, 0, -1},
      {std::nullopt, 86400, 1, 86400},
      {std::nullopt, 86401, 1, -1},
      {std::nullopt, -1, 1, -1},
      {WaitPolicy{"fixed", 45, 0, {}, {}}, 5, 9, 45},
      {WaitPolicy{"fixed", 45, 1, {}, {}}, 5, 9, -1},
      {WaitPolicy{"fixed", 86401, 0, {}, {}}, 5, 1, -1},
      {WaitPolicy{"daily_tiered", 1, 3, 0, 600}, 5, 1, -1},
      {WaitPolicy{"daily_tiered", {}, 3, 0, {}}, 5, 1, -1},
      {WaitPolicy{"other", 1, 0, {}, {}}, 5, 1, -1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Result<int64_t> got = WaitSeconds(cases[i].policy, cases[i].fallback, cases[i].sequence);
    // The cases have no names, so failures print the index into the table.
    if (cases[i].want < 0) {
      ASSERT_FALSE(got.has_value()) << i;
      EXPECT_TRUE(got.error().Is(ErrIdentityConflict)) << i;
    } else {
      ZELNOR_ASSERT_OK(got) << i;
      EXPECT_EQ(*got, cases[i].want) << i;
    }
  }
}

TEST(FreeGenerationPolicy, NormalizeResolution) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  1080P  ", "1080p"},
      {"0.5K", "0.5k"},
      {"1.5k", "1.5k"},
      {"4k", "4k"},
      {"\u00a0720p\u2003", "720p"},
      {"0.05k", ""},
      {"01080p", ""},
      {"1080", ""},
      {"", ""},
      {"10.k", ""},
      {"0k", ""},
      {"1080p1080p", ""},
      {"\u212a", ""},  // KELVIN SIGN lower-cases to "k" alone: no number
      {"2\u212a", "2k"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeResolution(in), want) << in;
}

TEST(FreeGenerationPolicy, UserExcludedAndClone) {
  Config c = validConfig();
  c.ExcludedUserIDs = {3, 9};
  EXPECT_TRUE(UserExcluded(c, 9));
  EXPECT_FALSE(UserExcluded(c, 4));

  // Serves as a snapshot of c, so that a change in any hashed field can be noticed after the copy
  // is edited.
  Result<std::string> before = Hash(c);
  ZELNOR_ASSERT_OK(before);
  // The edits below reach a map entry, a list inside an optional and a list inside a map value,
  // the places where a shallow copy would still share data with c.
  Config copy = Clone(c);
  (*copy.Abilities)["img"].MaxWaiting = 1;
  (*copy.Campaigns)[0].AbilityKeys->push_back("x");
  (*copy.Campaigns)[0].AbilityResolutions["img"]->push_back("8k");
  copy.ExcludedUserIDs.push_back(1);
  EXPECT_EQ(*Hash(c), *before);
  // Guards the check above: if the edits did not affect the digest, an unchanged digest for c
  // would prove nothing. The copy would no longer pass Validate, as "x" is not in its catalog, but
  // Hash is still expected to give a digest.
  EXPECT_NE(*Hash(copy), *before);

  std::optional<ResolutionPolicy> rp = ResolutionPolicy{"daily_tiered", 1, "1k", "2k", "", {"a"}};
  // The overload for a single optional policy must copy the key list too, so adding "b" to the
  // copy leaves the source with one key.
  std::optional<ResolutionPolicy> rc = Clone(rp);
  rc->AbilityKeys.push_back("b");
  EXPECT_EQ(rp->AbilityKeys.size(), 1u);
  // An absent policy stays absent and does not turn into a default one.
  EXPECT_FALSE(Clone(std::optional<ConcurrencyPolicy>()).has_value());
}

TEST(FreeGenerationPolicy, HashIgnoresAbilityOrderButNotCampaignOrder) {
  Config a = validConfig();
  Config b = validConfig();
  // Refilled with "vid" first, the reverse of validConfig(). The map sorts its keys, so both
  // documents hold the same sequence and must hash alike.
  b.Abilities = std::map<std::string, Ability>{};
  (*b.Abilities)["vid"] = (*a.Abilities)["vid"];
  (*b.Abilities)["img"] = (*a.Abilities)["img"];
  EXPECT_EQ(*Hash(a), *Hash(b));

  // A copy, since the push_back below may move the element that firstCampaign() refers to.
  Campaign second = firstCampaign(a);
  second.ID = "autumn";
  a.Campaigns->push_back(second);
  // a now holds spring then autumn, and b holds autumn then spring. The campaigns are the same,
  // but a list keeps its order in the encoding, so the digests must differ.
  b.Campaigns->insert(b.Campaigns->begin(), second);
  EXPECT_NE(*Hash(a), *Hash(b));
}

TEST(FreeGenerationPolicy, HashFailsOnTimesOutsideTheEncodableYears) {
  Config c = validConfig();
  // RFC 3339 has room for a four-digit year only, so year 10000 cannot be written. Hash has to
  // pass that encoding failure on as an error and not return a digest of partial output.
  firstCampaign(c).EndsAt = Time::Date(10000, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_FALSE(Hash(c).has_value());
}

}  // namespace
}  // namespace zelnor::workflow::freegeneration
