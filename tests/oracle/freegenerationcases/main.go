// Command freegenerationcases prints, as C++ table rows, the compact JSON and the SHA-256 fingerprint
// that Go's encoding/json gives the free-generation policy documents built the same way in
// src/zelnor/workflow/freegeneration/policy_oracle_test.cpp:
//
//	go run tests/oracle/freegenerationcases/main.go
package main

import (
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"strconv"
	"time"
)

type ConcurrencyPolicy struct {
	Mode               string `json:"mode"`
	FirstCount         int64  `json:"first_count"`
	LaterMaxConcurrent int64  `json:"later_max_concurrent"`
}

type PoolLimits struct {
	MaxConcurrent     int64              `json:"max_concurrent"`
	MaxWaiting        int64              `json:"max_waiting"`
	ConcurrencyPolicy *ConcurrencyPolicy `json:"concurrency_policy,omitempty"`
}

type Ability struct {
	MediaType           string `json:"media_type"`
	Enabled             bool   `json:"enabled"`
	MaxConcurrent       int64  `json:"max_concurrent"`
	MaxWaiting          int64  `json:"max_waiting"`
	MinWaitSeconds      int64  `json:"min_wait_seconds"`
	MaxQueueWaitSeconds int64  `json:"max_queue_wait_seconds"`
}

type PurchaseWindow struct {
	Mode   string     `json:"mode"`
	Before *time.Time `json:"before,omitempty"`
	From   *time.Time `json:"from,omitempty"`
	To     *time.Time `json:"to,omitempty"`
	After  *time.Time `json:"after,omitempty"`
}

type SubscriptionRule struct {
	ID          string   `json:"id"`
	PlanLevels  []int64  `json:"plan_levels"`
	Intervals   []string `json:"intervals"`
	BenefitDays int64    `json:"benefit_days"`
}

type VideoLimits struct {
	MaxReferenceVideoSeconds *float64 `json:"max_reference_video_seconds,omitempty"`
	MaxGeneratedVideoSeconds *float64 `json:"max_generated_video_seconds,omitempty"`
}

type WaitPolicy struct {
	Mode             string `json:"mode"`
	Seconds          *int64 `json:"seconds,omitempty"`
	FirstCount       int64  `json:"first_count,omitempty"`
	FirstWaitSeconds *int64 `json:"first_wait_seconds,omitempty"`
	LaterWaitSeconds *int64 `json:"later_wait_seconds,omitempty"`
}

type ResolutionPolicy struct {
	Mode                   string   `json:"mode"`
	FirstCount             int64    `json:"first_count"`
	FirstResolution        string   `json:"first_resolution"`
	LaterResolution        string   `json:"later_resolution"`
	LaterUpscaleResolution string   `json:"later_upscale_resolution,omitempty"`
	AbilityKeys            []string `json:"ability_keys,omitempty"`
}

type Campaign struct {
	ID                 string                 `json:"id"`
	Enabled            bool                   `json:"enabled"`
	Priority           int64                  `json:"priority"`
	StartsAt           time.Time              `json:"starts_at"`
	EndsAt             time.Time              `json:"ends_at"`
	PurchaseTime       PurchaseWindow         `json:"purchase_time"`
	BenefitDays        int64                  `json:"benefit_days"`
	AbilityKeys        []string               `json:"ability_keys"`
	AbilityResolutions map[string][]string    `json:"ability_resolutions,omitempty"`
	SubscriptionRules  []SubscriptionRule     `json:"subscription_rules,omitempty"`
	SubscriptionTime   *PurchaseWindow        `json:"subscription_time,omitempty"`
	VideoLimits        map[string]VideoLimits `json:"video_limits,omitempty"`
	WaitPolicy         *WaitPolicy            `json:"wait_policy,omitempty"`
	ResolutionPolicy   *ResolutionPolicy      `json:"resolution_policy,omitempty"`
}

type RuntimeConfig struct {
	AdmissionCheckIntervalSeconds      int64 `json:"admission_check_interval_seconds"`
	DispatchScanBatchSize              int64 `json:"dispatch_scan_batch_size"`
	UnsubmittedReservationLeaseSeconds int64 `json:"unsubmitted_reservation_lease_seconds"`
	MembershipLookupTimeoutSeconds     int64 `json:"membership_lookup_timeout_seconds"`
	PurchaseLookupTimeoutSeconds       int64 `json:"purchase_lookup_timeout_seconds"`
	PurchaseHistoryPageSize            int64 `json:"purchase_history_page_size"`
	PurchaseScanPassTimeoutSeconds     int64 `json:"purchase_scan_pass_timeout_seconds"`
	PurchaseNegativeCacheSeconds       int64 `json:"purchase_negative_cache_seconds"`
	ReconcileIntervalSeconds           int64 `json:"reconcile_interval_seconds"`
	HistoryEventsPerCheckUpperBound    int64 `json:"history_events_per_check_upper_bound"`
	MaxAdditionalHistoryEventsPerRun   int64 `json:"max_additional_history_events_per_run"`
}

type Config struct {
	SchemaVersion   int64              `json:"schema_version"`
	Revision        int64              `json:"revision"`
	Enabled         bool               `json:"enabled"`
	WorkspacePool   PoolLimits         `json:"workspace_pool"`
	Abilities       map[string]Ability `json:"abilities"`
	Campaigns       []Campaign         `json:"campaigns"`
	Runtime         RuntimeConfig      `json:"runtime"`
	ExcludedUserIDs []int64            `json:"excluded_user_ids,omitempty"`
}

func i64(v int64) *int64       { return &v }
func f64(v float64) *float64   { return &v }
func tp(t time.Time) *time.Time { return &t }

func at(s string) time.Time {
	t, err := time.Parse(time.RFC3339Nano, s)
	if err != nil {
		panic(err)
	}
	return t
}

// The base document; every case below starts from it.
func base() Config {
	return Config{
		SchemaVersion: 3, Revision: 7, Enabled: true,
		WorkspacePool: PoolLimits{MaxConcurrent: 4, MaxWaiting: 100,
			ConcurrencyPolicy: &ConcurrencyPolicy{"daily_tiered", 3, 2}},
		Abilities: map[string]Ability{
			"vid": {"video", true, 2, 50, 30, 3600},
			"img": {"image", false, 8, 200, 0, 600},
		},
		Campaigns: []Campaign{{
			ID: "spring", Enabled: true, Priority: -2,
			StartsAt: at("2026-01-01T00:00:00Z"), EndsAt: at("2026-06-01T00:00:00Z"),
			AbilityKeys:        []string{"img", "vid"},
			AbilityResolutions: map[string][]string{"vid": {"720p", "4k"}, "img": {"1k"}},
			SubscriptionRules:  []SubscriptionRule{{"r1", []int64{1, 2}, []string{"month", "year"}, 30}},
			SubscriptionTime:   &PurchaseWindow{Mode: "between", From: tp(at("2025-01-01T00:00:00Z")), To: tp(at("2025-12-31T23:59:59Z"))},
			VideoLimits:        map[string]VideoLimits{"vid": {MaxGeneratedVideoSeconds: f64(10)}},
			WaitPolicy:         &WaitPolicy{Mode: "daily_tiered", FirstCount: 3, FirstWaitSeconds: i64(0), LaterWaitSeconds: i64(600)},
			ResolutionPolicy:   &ResolutionPolicy{"daily_tiered", 2, "4k", "720p", "", []string{"vid"}},
		}},
		Runtime:         RuntimeConfig{30, 64, 90, 5, 5, 50, 60, 30, 60, 5, 2000},
		ExcludedUserIDs: []int64{9, 3},
	}
}

func row(name string, c Config) {
	b, err := json.Marshal(c)
	if err != nil {
		panic(err)
	}
	sum := sha256.Sum256(b)
	fmt.Printf("{%s, %s, %s},\n", strconv.Quote(name), strconv.Quote(string(b)),
		strconv.Quote(hex.EncodeToString(sum[:])))
}

func main() {
	row("base", base())

	c := base()
	c.Campaigns[0].StartsAt = at("2026-01-01T05:30:00.123456789+05:30")
	c.Campaigns[0].EndsAt = at("2026-06-01T00:00:00.5-08:00")
	c.Campaigns[0].SubscriptionTime = &PurchaseWindow{Mode: "after", After: tp(at("2025-03-04T05:06:07.010Z"))}
	row("offsets and nanoseconds", c)

	c = base()
	c.Campaigns[0].VideoLimits = map[string]VideoLimits{
		"vid": {MaxReferenceVideoSeconds: f64(1e-7), MaxGeneratedVideoSeconds: f64(0.000001)},
		"big": {MaxReferenceVideoSeconds: f64(86400), MaxGeneratedVideoSeconds: f64(1.5)},
		"e21": {MaxReferenceVideoSeconds: f64(1e21), MaxGeneratedVideoSeconds: f64(123456789012345680000)},
	}
	row("shortest floats", c)

	c = base()
	c.Campaigns[0].ID = "<a&b>\u2028\u2029\"q\"\\\x01\t\n\x7f\xff"
	c.Campaigns[0].AbilityResolutions = map[string][]string{"v<>": {"1k"}, "a&": {"2k"}}
	row("escapes", c)

	c = base()
	c.Abilities = map[string]Ability{}
	c.Campaigns = []Campaign{}
	c.ExcludedUserIDs = []int64{}
	row("empty lists", c)

	c = base()
	c.Abilities = nil
	c.Campaigns = nil
	row("absent lists", c)

	c = base()
	c.Campaigns[0].AbilityKeys = nil
	c.Campaigns[0].AbilityResolutions = map[string][]string{"img": nil, "vid": {}}
	c.Campaigns[0].SubscriptionRules = []SubscriptionRule{{"r1", nil, []string{}, 1}}
	c.Campaigns[0].ResolutionPolicy.AbilityKeys = []string{}
	c.Campaigns[0].WaitPolicy = &WaitPolicy{Mode: "fixed", Seconds: i64(0)}
	row("absent and empty inner lists", c)
}
