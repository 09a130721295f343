// Command preparedcases prints, as C++ table rows, the ids of prepared members, prepared requests
// and chat-retry operations that src/zelnor/nativeprotocol/prepared_test.cpp expects (table
// kPreparedOracle), computed here independently with Go's encoding/json (token stream with literal
// numbers, maps written with sorted keys, HTML-safe escaping) and crypto/sha256:
//
//	go run tests/oracle/preparedcases/main.go
//
// Paste the output over the rows of kPreparedOracle.
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"sort"
)

type Scope struct {
	Environment string `json:"environment"`
	TenantID    string `json:"tenant_id"`
	UserID      string `json:"user_id"`
	TaskID      string `json:"task_id"`
	Protocol    string `json:"protocol"`
	BackendLane string `json:"backend_lane"`
}

type MemberRef struct {
	MemberID   string `json:"member_id"`
	AttemptID  string `json:"attempt_id"`
	ConfigHash string `json:"config_hash"`
}

type PreparedRetryAttempt struct {
	OperationID string          `json:"operation_id"`
	Source      MemberRef       `json:"source"`
	Execution   json.RawMessage `json:"execution,omitempty"`
}

type PreparedMember struct {
	LogicalHandle string                `json:"logical_handle"`
	OutputSlot    string                `json:"output_slot"`
	NodeID        string                `json:"node_id"`
	NodeInterface string                `json:"node_interface"`
	NodeLabel     string                `json:"node_label,omitempty"`
	Execution     json.RawMessage       `json:"execution"`
	RetryAttempt  *PreparedRetryAttempt `json:"retry_attempt,omitempty"`
}

type PreparedSnapshot struct {
	Version     int              `json:"version"`
	OperationID string           `json:"operation_id"`
	Members     []PreparedMember `json:"members"`
	Options     json.RawMessage  `json:"options"`
}

type Request struct {
	ID      string          `json:"id"`
	Members []MemberRef     `json:"members"`
	Options json.RawMessage `json:"options"`
}

type memberConfig struct {
	NodeID        string          `json:"node_id"`
	NodeInterface string          `json:"node_interface"`
	Execution     json.RawMessage `json:"execution"`
}

type ChatRetrySource struct {
	MemberRef
	RequestID string `json:"request_id"`
	NodeID    string `json:"node_id"`
}

func must(err error) {
	if err != nil {
		panic(err)
	}
}

// canonical: decode with literal numbers, re-encode with sorted keys and HTML-safe escaping.
func canonical(raw string) string {
	dec := json.NewDecoder(bytes.NewReader([]byte(raw)))
	dec.UseNumber()
	var v any
	must(dec.Decode(&v))
	out, err := json.Marshal(v)
	must(err)
	return string(out)
}

func digest(v any) string {
	b, err := json.Marshal(v)
	must(err)
	sum := sha256.Sum256(b)
	return hex.EncodeToString(sum[:])
}

func scopeKey(s Scope) string { return digest(s) }

func initialRef(sk, op string, m PreparedMember) (MemberRef, memberConfig) {
	cfg := memberConfig{m.NodeID, m.NodeInterface, json.RawMessage(canonical(string(m.Execution)))}
	b, err := json.Marshal(cfg)
	must(err)
	memberID := digest([]string{"member", sk, op, m.LogicalHandle, m.OutputSlot})
	sum := sha256.Sum256([]byte(canonical(string(b))))
	return MemberRef{memberID, digest([]string{"initial-attempt", memberID}), hex.EncodeToString(sum[:])}, cfg
}

func memberRef(sk, op string, m PreparedMember) MemberRef {
	ref, cfg := initialRef(sk, op, m)
	if m.RetryAttempt == nil {
		return ref
	}
	r := m.RetryAttempt
	hash := ref.ConfigHash
	if len(r.Execution) > 0 {
		hash = digest(struct {
			Original  memberConfig
			Execution json.RawMessage
			Source    MemberRef
		}{cfg, json.RawMessage(canonical(string(r.Execution))), r.Source})
	}
	return MemberRef{ref.MemberID, digest([]string{"user-retry-attempt", ref.MemberID, r.OperationID, r.Source.AttemptID}), hash}
}

func row(name, value string) { fmt.Printf("    {%q, %q},\n", name, value) }

func main() {
	scope := Scope{"https://runtime.example/", "tenant-1", "42", "task-1", "native-members-v1",
		"environment=prod;runtime_queue=tob-native"}
	sk := scopeKey(scope)
	op := "op-1"
	hero := PreparedMember{LogicalHandle: "h1", OutputSlot: "image", NodeID: "n1",
		NodeInterface: "media.generate.image", NodeLabel: "Hero <1>",
		Execution: json.RawMessage(`{"seed": 1.0, "prompt": "a <cat> & dog", "sizes": [512, 1e3]}`)}
	clip := PreparedMember{LogicalHandle: "h0", OutputSlot: "video", NodeID: "n2",
		NodeInterface: "media.generate.video", Execution: json.RawMessage(`{"duration":5}`)}

	heroRef := memberRef(sk, op, hero)
	row("scope_key", sk)
	row("hero.member_id", heroRef.MemberID)
	row("hero.attempt_id", heroRef.AttemptID)
	row("hero.config_hash", heroRef.ConfigHash)

	retry := hero
	retry.RetryAttempt = &PreparedRetryAttempt{OperationID: "retry-op-1", Source: heroRef}
	retryRef := memberRef(sk, op, retry)
	row("retry.attempt_id", retryRef.AttemptID)
	row("retry.config_hash", retryRef.ConfigHash)

	changed := hero
	changed.RetryAttempt = &PreparedRetryAttempt{OperationID: "retry-op-2",
		Source: MemberRef{heroRef.MemberID, "earlier-attempt", "earlier-hash"},
		Execution: json.RawMessage(`{"seed": 2, "prompt": "a <cat>"}`)}
	changedRef := memberRef(sk, op, changed)
	row("changed.attempt_id", changedRef.AttemptID)
	row("changed.config_hash", changedRef.ConfigHash)

	// The prepared request of both members, given in descending order of handle.
	members := []PreparedMember{hero, clip}
	sort.Slice(members, func(i, j int) bool {
		if members[i].LogicalHandle != members[j].LogicalHandle {
			return members[i].LogicalHandle < members[j].LogicalHandle
		}
		return members[i].OutputSlot < members[j].OutputSlot
	})
	var refs []MemberRef
	for i := range members {
		refs = append(refs, memberRef(sk, op, members[i]))
		members[i].Execution = json.RawMessage(canonical(string(members[i].Execution)))
	}
	options := `{"target_scope_id": "ts-1", "graph_revision": "r1", "canvas_id": "c1", "target_node_ids": ["n2", "n1"]}`
	snapshot := PreparedSnapshot{1, op, members, json.RawMessage(canonical(options))}
	snapshotJSON, err := json.Marshal(snapshot)
	must(err)
	sorted := append([]MemberRef(nil), refs...)
	sort.Slice(sorted, func(i, j int) bool { return sorted[i].MemberID < sorted[j].MemberID })
	request := Request{"", sorted, json.RawMessage(canonical(string(snapshotJSON)))}
	requestID := digest(struct {
		Scope   string
		Request Request
	}{sk, request})
	row("request.options", string(request.Options))
	row("request.id", requestID)

	source := ChatRetrySource{heroRef, requestID, "n1"}
	operation := "chat_retry_" + digest(struct {
		Source    ChatRetrySource
		Execution json.RawMessage
		Revision  string
	}{source, json.RawMessage(canonical(`{"seed": 3, "prompt": "x"}`)), "r2"})
	row("chat_retry.operation", operation)
}
