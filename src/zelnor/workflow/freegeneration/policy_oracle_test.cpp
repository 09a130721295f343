// The fingerprint against Go's own encoder: the rows below are what
// tests/oracle/freegenerationcases prints for the same documents (encoded JSON, then the digest).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/workflow/freegeneration/policy.h"

namespace zelnor::workflow::freegeneration {
namespace {

// Joins one expected result to one document. The test looks up oracleDocuments() by name, encodes
// and hashes the Config it finds, and compares both results with the strings kept here. Comparison
// is plain string equality, so key order, number spelling, escapes and the lack of whitespace all
// count.
struct OracleRow {
  // Must equal a key in oracleDocuments() exactly. It is also the text printed when a check on
  // this row fails.
  std::string name;
  // Kept beside the digest because a digest mismatch says only that something differs, while this
  // string shows which field does.
  std::string json;
  // Lower-case hex, as Hash() returns it.
  std::string hash;
};

// The table is a function-local static, built on the first call and handed out by reference, so
// the test can call this twice without building the long strings again. A new row needs a document
// of the same name in oracleDocuments(), otherwise the size check at the start of the test stops
// it.
const std::vector<OracleRow>& oracleRows() {
  static const std::vector<OracleRow> rows = {
      {"base",
       "{\"schema_version\":3,\"revision\":7,\"enabled\":true,\"workspace_pool\":{\"max_"
       "concurrent\":4,\"max_waiting\":100,\"concurrency_policy\":{\"mode\":\"daily_tiered\","
       "\"first_count\":3,\"later_max_concurrent\":2}},\"abilities\":{\"img\":{\"media_type\":"
       "\"image\",\"enabled\":false,\"max_concurrent\":8,\"max_waiting\":200,\"min_wait_seconds\":"
       "0,\"max_queue_wait_seconds\":600},\"vid\":{\"media_type\":\"video\",\"enabled\":true,\"max_"
       "concurrent\":2,\"max_waiting\":50,\"min_wait_seconds\":30,\"max_queue_wait_seconds\":3600}}"
       ",\"campaigns\":[{\"id\":\"spring\",\"enabled\":true,\"priority\":-2,\"starts_at\":\"2026-"
       "01-01T00:00:00Z\",\"ends_at\":\"2026-06-01T00:00:00Z\",\"purchase_time\":{\"mode\":\"\"},"
       "\"benefit_days\":0,\"ability_keys\":[\"img\",\"vid\"],\"ability_resolutions\":{\"img\":["
       "\"1k\"],\"vid\":[\"720p\",\"4k\"]},\"subscription_rules\":[{\"id\":\"r1\",\"plan_levels\":["
       "1,2],\"intervals\":[\"month\",\"year\"],\"benefit_days\":30}],\"subscription_time\":{"
       "\"mode\":\"between\",\"from\":\"2025-01-01T00:00:00Z\",\"to\":\"2025-12-31T23:59:59Z\"},"
       "\"video_limits\":{\"vid\":{\"max_generated_video_seconds\":10}},\"wait_policy\":{\"mode\":"
       "\"daily_tiered\",\"first_count\":3,\"first_wait_seconds\":0,\"later_wait_seconds\":600},"
       "\"resolution_policy\":{\"mode\":\"daily_tiered\",\"first_count\":2,\"first_resolution\":"
       "\"4k\",\"later_resolution\":\"720p\",\"ability_keys\":[\"vid\"]}}],\"runtime\":{"
       "\"admission_check_interval_seconds\":30,\"dispatch_scan_batch_size\":64,\"unsubmitted_"
       "reservation_lease_seconds\":90,\"membership_lookup_timeout_seconds\":5,\"purchase_lookup_"
       "timeout_seconds\":5,\"purchase_history_page_size\":50,\"purchase_scan_pass_timeout_"
       "seconds\":60,\"purchase_negative_cache_seconds\":30,\"reconcile_interval_seconds\":60,"
       "\"history_events_per_check_upper_bound\":5,\"max_additional_history_events_per_run\":2000},"
       "\"excluded_user_ids\":[9,3]}",
       "8a17c8ed03633878298e265a8f581fad7d001a3123a532a2b36f92baf84fb9b1"},
      {"offsets and nanoseconds",
       "{\"schema_version\":3,\"revision\":7,\"enabled\":true,\"workspace_pool\":{\"max_"
       "concurrent\":4,\"max_waiting\":100,\"concurrency_policy\":{\"mode\":\"daily_tiered\","
       "\"first_count\":3,\"later_max_concurrent\":2}},\"abilities\":{\"img\":{\"media_type\":"
       "\"image\",\"enabled\":false,\"max_concurrent\":8,\"max_waiting\":200,\"min_wait_seconds\":"
       "0,\"max_queue_wait_seconds\":600},\"vid\":{\"media_type\":\"video\",\"enabled\":true,\"max_"
       "concurrent\":2,\"max_waiting\":50,\"min_wait_seconds\":30,\"max_queue_wait_seconds\":3600}}"
       ",\"campaigns\":[{\"id\":\"spring\",\"enabled\":true,\"priority\":-2,\"starts_at\":\"2026-"
       "01-01T05:30:00.123456789+05:30\",\"ends_at\":\"2026-06-01T00:00:00.5-08:00\",\"purchase_"
       "time\":{\"mode\":\"\"},\"benefit_days\":0,\"ability_keys\":[\"img\",\"vid\"],\"ability_"
       "resolutions\":{\"img\":[\"1k\"],\"vid\":[\"720p\",\"4k\"]},\"subscription_rules\":[{\"id\":"
       "\"r1\",\"plan_levels\":[1,2],\"intervals\":[\"month\",\"year\"],\"benefit_days\":30}],"
       "\"subscription_time\":{\"mode\":\"after\",\"after\":\"2025-03-04T05:06:07.01Z\"},\"video_"
       "limits\":{\"vid\":{\"max_generated_video_seconds\":10}},\"wait_policy\":{\"mode\":\"daily_"
       "tiered\",\"first_count\":3,\"first_wait_seconds\":0,\"later_wait_seconds\":600},"
       "\"resolution_policy\":{\"mode\":\"daily_tiered\",\"first_count\":2,\"first_resolution\":"
       "\"4k\",\"later_resolution\":\"720p\",\"ability_keys\":[\"vid\"]}}],\"runtime\":{"
       "\"admission_check_interval_seconds\":30,\"dispatch_scan_batch_size\":64,\"unsubmitted_"
       "reservation_lease_seconds\":90,\"membership_lookup_timeout_seconds\":5,\"purchase_lookup_"
       "timeout_seconds\":5,\"purchase_history_page_size\":50,\"purchase_scan_pass_timeout_"
       "seconds\":60,\"purchase_negative_cache_seconds\":30,\"reconcile_interval_seconds\":60,"
       "\"history_events_per_check_upper_bound\":5,\"max_additional_history_events_per_run\":2000},"
       "\"excluded_user_ids\":[9,3]}",
       "7f1a75a08a3786bc2bc5f31b9c0b2187b05b96b619139727d2f00bcaa3b4c6c6"},
      {"shortest floats",
       "{\"schema_version\":3,\"revision\":7,\"enabled\":true,\"workspace_pool\":{\"max_"
       "concurrent\":4,\"max_waiting\":100,\"concurrency_policy\":{\"mode\":\"daily_tiered\","
       "\"first_count\":3,\"later_max_concurrent\":2}},\"abilities\":{\"img\":{\"media_type\":"
       "\"image\",\"enabled\":false,\"max_concurrent\":8,\"max_waiting\":200,\"min_wait_seconds\":"
       "0,\"max_queue_wait_seconds\":600},\"vid\":{\"media_type\":\"video\",\"enabled\":true,\"max_"
       "concurrent\":2,\"max_waiting\":50,\"min_wait_seconds\":30,\"max_queue_wait_seconds\":3600}}"
       ",\"campaigns\":[{\"id\":\"spring\",\"enabled\":true,\"priority\":-2,\"starts_at\":\"2026-"
       "01-01T00:00:00Z\",\"ends_at\":\"2026-06-01T00:00:00Z\",\"purchase_time\":{\"mode\":\"\"},"
       "\"benefit_days\":0,\"ability_keys\":[\"img\",\"vid\"],\"ability_resolutions\":{\"img\":["
       "\"1k\"],\"vid\":[\"720p\",\"4k\"]},\"subscription_rules\":[{\"id\":\"r1\",\"plan_levels\":["
       "1,2],\"intervals\":[\"month\",\"year\"],\"benefit_days\":30}],\"subscription_time\":{"
       "\"mode\":\"between\",\"from\":\"2025-01-01T00:00:00Z\",\"to\":\"2025-12-31T23:59:59Z\"},"
       "\"video_limits\":{\"big\":{\"max_reference_video_seconds\":86400,\"max_generated_video_"
       "seconds\":1.5},\"e21\":{\"max_reference_video_seconds\":1e+21,\"max_generated_video_"
       "seconds\":123456789012345680000},\"vid\":{\"max_reference_video_seconds\":1e-7,\"max_"
       "generated_video_seconds\":0.000001}},\"wait_policy\":{\"mode\":\"daily_tiered\",\"first_"
       "count\":3,\"first_wait_seconds\":0,\"later_wait_seconds\":600},\"resolution_policy\":{"
       "\"mode\":\"daily_tiered\",\"first_count\":2,\"first_resolution\":\"4k\",\"later_"
       "resolution\":\"720p\",\"ability_keys\":[\"vid\"]}}],\"runtime\":{\"admission_check_"
       "interval_seconds\":30,\"dispatch_scan_batch_size\":64,\"unsubmitted_reservation_lease_"
       "seconds\":90,\"membership_lookup_timeout_seconds\":5,\"purchase_lookup_timeout_seconds\":5,"
       "\"purchase_history_page_size\":50,\"purchase_scan_pass_timeout_seconds\":60,\"purchase_"
       "negative_cache_seconds\":30,\"reconcile_interval_seconds\":60,\"history_events_per_check_"
       "upper_bound\":5,\"max_additional_history_events_per_run\":2000},\"excluded_user_ids\":[9,3]"
       "}",
       "397ee4f9ff9dec1f75d47d36518014a721a95c1af7d2795f86e362565e3b028d"},
      {"escapes",
       "{\"schema_version\":3,\"revision\":7,\"enabled\":true,\"workspace_pool\":{\"max_"
       "concurrent\":4,\"max_waiting\":100,\"concurrency_policy\":{\"mode\":\"daily_tiered\","
       "\"first_count\":3,\"later_max_concurrent\":2}},\"abilities\":{\"img\":{\"media_type\":"
       "\"image\",\"enabled\":false,\"max_concurrent\":8,\"max_waiting\":200,\"min_wait_seconds\":"
       "0,\"max_queue_wait_seconds\":600},\"vid\":{\"media_type\":\"video\",\"enabled\":true,\"max_"
       "concurrent\":2,\"max_waiting\":50,\"min_wait_seconds\":30,\"max_queue_wait_seconds\":3600}}"
       ",\"campaigns\":[{\"id\":"
       "\"\\u003ca\\u0026b\\u003e\\u2028\\u2029\\\"q\\\"\\\\\\u0001\\t\\n\x7f\\ufffd\",\"enabled\":"
       "true,\"priority\":-2,\"starts_at\":\"2026-01-01T00:00:00Z\",\"ends_at\":\"2026-06-01T00:00:"
       "00Z\",\"purchase_time\":{\"mode\":\"\"},\"benefit_days\":0,\"ability_keys\":[\"img\","
       "\"vid\"],\"ability_resolutions\":{\"a\\u0026\":[\"2k\"],\"v\\u003c\\u003e\":[\"1k\"]},"
       "\"subscription_rules\":[{\"id\":\"r1\",\"plan_levels\":[1,2],\"intervals\":[\"month\","
       "\"year\"],\"benefit_days\":30}],\"subscription_time\":{\"mode\":\"between\",\"from\":"
       "\"2025-01-01T00:00:00Z\",\"to\":\"2025-12-31T23:59:59Z\"},\"video_limits\":{\"vid\":{\"max_"
       "generated_video_seconds\":10}},\"wait_policy\":{\"mode\":\"daily_tiered\",\"first_count\":"
       "3,\"first_wait_seconds\":0,\"later_wait_seconds\":600},\"resolution_policy\":{\"mode\":"
       "\"daily_tiered\",\"first_count\":2,\"first_resolution\":\"4k\",\"later_resolution\":"
       "\"720p\",\"ability_keys\":[\"vid\"]}}],\"runtime\":{\"admission_check_interval_seconds\":"
       "30,\"dispatch_scan_batch_size\":64,\"unsubmitted_reservation_lease_seconds\":90,"
       "\"membership_lookup_timeout_seconds\":5,\"purchase_lookup_timeout_seconds\":5,\"purchase_"
       "history_page_size\":50,\"purchase_scan_pass_timeout_seconds\":60,\"purchase_negative_cache_"
       "seconds\":30,\"reconcile_interval_seconds\":60,\"history_events_per_check_upper_bound\":5,"
       "\"max_additional_history_events_per_run\":2000},\"excluded_user_ids\":[9,3]}",
       "2f429e0c0d2b1186e3237ab8bd405bfcd1bc7d58a51adcf6ae7fb8e07dd2f4db"},
      {"empty lists",
       "{\"schema_version\":3,\"revision\":7,\"enabled\":true,\"workspace_pool\":{\"max_"
       "concurrent\":4,\"max_waiting\":100,\"concurrency_policy\":{\"mode\":\"daily_tiered\","
       "\"first_count\":3,\"later_max_concurrent\":2}},\"abilities\":{},\"campaigns\":[],"
       "\"runtime\":{\"admission_check_interval_seconds\":30,\"dispatch_scan_batch_size\":64,"
       "\"unsubmitted_reservation_lease_seconds\":90,\"membership_lookup_timeout_seconds\":5,"
       "\"purchase_lookup_timeout_seconds\":5,\"purchase_history_page_size\":50,\"purchase_scan_"
       "pass_timeout_seconds\":60,\"purchase_negative_cache_seconds\":30,\"reconcile_interval_"
       "seconds\":60,\"history_events_per_check_upper_bound\":5,\"max_additional_history_events_"
       "per_run\":2000}}",
       "59895f682e7b71b7531fdcce724be2ed8c581b637f3ffe9d2abcc74d101a9886"},
      {"absent lists",
       "{\"schema_version\":3,\"revision\":7,\"enabled\":true,\"workspace_pool\":{\"max_"
       "concurrent\":4,\"max_waiting\":100,\"concurrency_policy\":{\"mode\":\"daily_tiered\","
       "\"first_count\":3,\"later_max_concurrent\":2}},\"abilities\":null,\"campaigns\":null,"
       "\"runtime\":{\"admission_check_interval_seconds\":30,\"dispatch_scan_batch_size\":64,"
       "\"unsubmitted_reservation_lease_seconds\":90,\"membership_lookup_timeout_seconds\":5,"
       "\"purchase_lookup_timeout_seconds\":5,\"purchase_history_page_size\":50,\"purchase_scan_"
       "pass_timeout_seconds\":60,\"purchase_negative_cache_seconds\":30,\"reconcile_interval_"
       "seconds\":60,\"history_events_per_check_upper_bound\":5,\"max_additional_history_events_"
       "per_run\":2000},\"excluded_user_ids\":[9,3]}",
       "93eee61e7a7a75e116692e74077a2edd35d4bd78d37755cc1f8c6a05acdd51dc"},
      {"absent and empty inner lists",
       "{\"schema_version\":3,\"revision\":7,\"enabled\":true,\"workspace_pool\":{\"max_"
       "concurrent\":4,\"max_waiting\":100,\"concurrency_policy\":{\"mode\":\"daily_tiered\","
       "\"first_count\":3,\"later_max_concurrent\":2}},\"abilities\":{\"img\":{\"media_type\":"
       "\"image\",\"enabled\":false,\"max_concurrent\":8,\"max_waiting\":200,\"min_wait_seconds\":"
       "0,\"max_queue_wait_seconds\":600},\"vid\":{\"media_type\":\"video\",\"enabled\":true,\"max_"
       "concurrent\":2,\"max_waiting\":50,\"min_wait_seconds\":30,\"max_queue_wait_seconds\":3600}}"
       ",\"campaigns\":[{\"id\":\"spring\",\"enabled\":true,\"priority\":-2,\"starts_at\":\"2026-"
       "01-01T00:00:00Z\",\"ends_at\":\"2026-06-01T00:00:00Z\",\"purchase_time\":{\"mode\":\"\"},"
       "\"benefit_days\":0,\"ability_keys\":null,\"ability_resolutions\":{\"img\":null,\"vid\":[]},"
       "\"subscription_rules\":[{\"id\":\"r1\",\"plan_levels\":null,\"intervals\":[],\"benefit_"
       "days\":1}],\"subscription_time\":{\"mode\":\"between\",\"from\":\"2025-01-01T00:00:00Z\","
       "\"to\":\"2025-12-31T23:59:59Z\"},\"video_limits\":{\"vid\":{\"max_generated_video_"
       "seconds\":10}},\"wait_policy\":{\"mode\":\"fixed\",\"seconds\":0},\"resolution_policy\":{"
       "\"mode\":\"daily_tiered\",\"first_count\":2,\"first_resolution\":\"4k\",\"later_"
       "resolution\":\"720p\"}}],\"runtime\":{\"admission_check_interval_seconds\":30,\"dispatch_"
       "scan_batch_size\":64,\"unsubmitted_reservation_lease_seconds\":90,\"membership_lookup_"
       "timeout_seconds\":5,\"purchase_lookup_timeout_seconds\":5,\"purchase_history_page_size\":"
       "50,\"purchase_scan_pass_timeout_seconds\":60,\"purchase_negative_cache_seconds\":30,"
       "\"reconcile_interval_seconds\":60,\"history_events_per_check_upper_bound\":5,\"max_"
       "additional_history_events_per_run\":2000},\"excluded_user_ids\":[9,3]}",
       "8d6468da0fe48184e645cdc0026545e5be536a402f2fe0f99a1475a2448e2e6d"},
  };
  return rows;
}

// Takes well-formed RFC 3339 literals only, because the parse result is dereferenced without a
// check. The offset and the fraction written in the literal matter, since the expected JSON
// repeats them.
Time oracleTime(const char* text) { return *Time::ParseRFC3339(text); }

// The oracle's base document.
Config oracleBase() {
  // The other documents start from this one, so changing a value here changes the expected JSON
  // and digest of every row that still carries it. Fields left alone are encoded too: PurchaseTime
  // is never set and appears as {"mode":""}, and BenefitDays appears as 0.
  Config c;
  c.SchemaVersion = 3;
  c.Revision = 7;
  c.Enabled = true;
  // Positional values: max_concurrent 4, max_waiting 100, then the policy with first_count 3 and
  // later_max_concurrent 2.
  c.WorkspacePool = {4, 100, ConcurrencyPolicy{"daily_tiered", 3, 2}};
  // "vid" is listed before "img" on purpose for the check: the map iterates in key order, so the
  // expected JSON has "img" first. The numbers follow the JSON order, so for "vid" they are
  // max_concurrent 2, max_waiting 50, min_wait_seconds 30 and max_queue_wait_seconds 3600.
  c.Abilities = std::map<std::string, Ability>{{"vid", {"video", true, 2, 50, 30, 3600}},
                                               {"img", {"image", false, 8, 200, 0, 600}}};
  Campaign camp;
  camp.ID = "spring";
  camp.Enabled = true;
  // A negative priority, so the sign is covered by the encoding as well.
  camp.Priority = -2;
  camp.StartsAt = oracleTime("2026-01-01T00:00:00Z");
  camp.EndsAt = oracleTime("2026-06-01T00:00:00Z");
  camp.AbilityKeys = std::vector<std::string>{"img", "vid"};
  // The keys come out sorted, "img" before "vid", but the lists inside keep their own order:
  // "720p" stays ahead of "4k".
  camp.AbilityResolutions = {{"vid", std::vector<std::string>{"720p", "4k"}},
                             {"img", std::vector<std::string>{"1k"}}};
  camp.SubscriptionRules = {
      {"r1", std::vector<int64_t>{1, 2}, std::vector<std::string>{"month", "year"}, 30}};
  // The third and fourth positions are from and to, and the fifth is after. Positions holding
  // nullopt leave no key in the JSON, so this window encodes as mode, from and to alone.
  camp.SubscriptionTime =
      PurchaseWindow{"between", std::nullopt, oracleTime("2025-01-01T00:00:00Z"),
                     oracleTime("2025-12-31T23:59:59Z"), std::nullopt};
  // The first position is max_reference_video_seconds, absent here and therefore missing from the
  // JSON. The second is max_generated_video_seconds, where the double 10.0 has to print as 10 with
  // no decimal point.
  camp.VideoLimits = {{"vid", VideoLimits{std::nullopt, 10.0}}};
  // Positions are mode, seconds, first_count, first_wait_seconds and later_wait_seconds. The first
  // wait of 0 is a value that is present, so it is written as "first_wait_seconds":0, whereas the
  // nullopt for seconds drops that key.
  camp.WaitPolicy = WaitPolicy{"daily_tiered", std::nullopt, 3, 0, 600};
  // The empty fifth value is the upscale resolution. Being empty, it has no key in the expected
  // JSON.
  camp.ResolutionPolicy = ResolutionPolicy{"daily_tiered", 2, "4k", "720p", "", {"vid"}};
  c.Campaigns = std::vector<Campaign>{camp};
  // Eleven positional values in the order of the "runtime" object in the rows, from
  // admission_check_interval_seconds 30 to max_additional_history_events_per_run 2000. Several
  // neighbours are equal, such as the two lookup timeouts of 5, so a swap between those would not
  // show up in the output.
  c.Runtime = {30, 64, 90, 5, 5, 50, 60, 30, 60, 5, 2000};
  // Deliberately not ascending: the rows expect [9,3], which pins that the encoder keeps the list
  // order and does not sort.
  c.ExcludedUserIDs = {9, 3};
  return c;
}

// Builds each variant from a fresh oracleBase(), so edits made for one document cannot leak into
// the next. Storing c in the map copies it, which leaves c free to be overwritten afterwards.
std::map<std::string, Config> oracleDocuments() {
  std::map<std::string, Config> docs;
  docs["base"] = oracleBase();

  Config c = oracleBase();
  // Refers into the campaign vector owned by c, so it is good only until c is assigned again. The
  // variants after this one index into c.Campaigns anew.
  Campaign& o = (*c.Campaigns)[0];
  // The written offset has to survive. This is the same instant as 2026-01-01T00:00:00.123456789Z,
  // but the row expects 05:30:00.123456789+05:30, so converting to UTC before encoding would
  // change the digest.
  o.StartsAt = oracleTime("2026-01-01T05:30:00.123456789+05:30");
  // A short fraction is not padded: half a second stays ".5", next to a negative offset.
  o.EndsAt = oracleTime("2026-06-01T00:00:00.5-08:00");
  // Trailing zeros of the fraction are cut, so 07.010Z is expected back as 07.01Z. With mode
  // "after" only the last position is filled, and from and to vanish from the JSON.
  o.SubscriptionTime = PurchaseWindow{"after", std::nullopt, std::nullopt, std::nullopt,
                                      oracleTime("2025-03-04T05:06:07.010Z")};
  docs["offsets and nanoseconds"] = c;

  // These six values sit on both sides of the points where Go's JSON encoder changes notation.
  // 0.000001 stays decimal while 1e-7 takes an exponent, and 123456789012345680000 is written out
  // in digits while 1e21 becomes 1e+21. 86400.0 loses its fraction and 1.5 keeps it. The keys are
  // given out of order and expected as "big", "e21", "vid".
  c = oracleBase();
  (*c.Campaigns)[0].VideoLimits = {{"vid", VideoLimits{1e-7, 0.000001}},
                                   {"big", VideoLimits{86400.0, 1.5}},
                                   {"e21", VideoLimits{1e21, 123456789012345680000.0}}};
  docs["shortest floats"] = c;

  c = oracleBase();
  (*c.Campaigns)[0].ID = "<a&b>\u2028\u2029\"q\"\\\x01\t\n\x7f\xff";
  (*c.Campaigns)[0].AbilityResolutions = {{"v<>", std::vector<std::string>{"1k"}},
                                          {"a&", std::vector<std::string>{"2k"}}};
  docs["escapes"] = c;

  // Present but empty containers. Abilities is expected as {} and Campaigns as [], while an empty
  // ExcludedUserIDs drops its key altogether.
  c = oracleBase();
  c.Abilities = std::map<std::string, Ability>{};
  c.Campaigns = std::vector<Campaign>{};
  c.ExcludedUserIDs = {};
  docs["empty lists"] = c;

  c = oracleBase();
  // Resetting the optional is not the same as emptying it: both fields are now expected as null,
  // which gives a different digest from the "empty lists" document.
  c.Abilities.reset();
  c.Campaigns.reset();
  docs["absent lists"] = c;

  c = oracleBase();
  // The reference stays usable to the end of this variant because c is not assigned again after
  // it.
  Campaign& inner = (*c.Campaigns)[0];
  inner.AbilityKeys.reset();
  // The same distinction one level down, inside map values: the missing list for "img" encodes as
  // null and the empty one for "vid" as [].
  inner.AbilityResolutions = {{"img", std::nullopt}, {"vid", std::vector<std::string>{}}};
  // Puts both forms in a single rule, with plan_levels expected as null and intervals as [].
  inner.SubscriptionRules = {{"r1", std::nullopt, std::vector<std::string>{}, 1}};
  // This list follows the rule of ExcludedUserIDs: when empty, its key is left out, so
  // resolution_policy ends after later_resolution.
  inner.ResolutionPolicy->AbilityKeys = {};
  // Two zeros with different results. Seconds is an optional that holds 0 and is written as
  // "seconds":0, but the first_count of 0 is omitted, which leaves {"mode":"fixed","seconds":0}.
  inner.WaitPolicy = WaitPolicy{"fixed", 0, 0, std::nullopt, std::nullopt};
  docs["absent and empty inner lists"] = c;
  return docs;
}

// Checks the encoder and the digest separately for each row. The ASSERT checks end the test at
// once, while the EXPECT checks let the remaining rows run.
TEST(FreeGenerationPolicyOracle, HashMatchesGoByteForByte) {
  std::map<std::string, Config> docs = oracleDocuments();
  // Row names are distinct, so equal sizes here plus the lookup of each row below mean that no
  // document goes without an expected result.
  ASSERT_EQ(docs.size(), oracleRows().size());
  for (const OracleRow& row : oracleRows()) {
    // Has to come before docs[row.name], which would otherwise insert a default Config for an
    // unknown name and compare that instead.
    ASSERT_TRUE(docs.contains(row.name)) << row.name;
    Result<std::string> encoded = json::Marshal(docs[row.name]);
    ZELNOR_ASSERT_OK(encoded) << row.name;
    // Compared before the digest, so a failure shows the differing JSON first.
    EXPECT_EQ(*encoded, row.json) << row.name;
    // Hash() is given the Config, not the string just encoded, so it does its own work from the
    // document.
    Result<std::string> hash = Hash(docs[row.name]);
    ZELNOR_ASSERT_OK(hash) << row.name;
    EXPECT_EQ(*hash, row.hash) << row.name;
  }
}

}  // namespace
}  // namespace zelnor::workflow::freegeneration
