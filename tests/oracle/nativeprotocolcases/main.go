// Command nativeprotocolcases prints, as C++ table rows, the canonical JSON bytes, digests, fact keys
// and derived ids that src/zelnor/nativeprotocol/identity_test.cpp expects, computed here
// independently with Go's encoding/json (token stream with literal numbers, maps written with sorted
// keys, HTML-safe escaping) and crypto/sha256:
//
//	go run tests/oracle/nativeprotocolcases/main.go
//
// Paste each block over the table of the same name in the test. Go 1.19 writes backspace and form
// feed as \u0008 and \u000c where the fact encoding writes \b and \f, so those two stay out of
// these inputs (the test checks them by hand).
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"sort"
	"strings"
)

var errInvalid = errors.New("invalid native protocol fact")

// cq writes s as a C++ string literal: printable ASCII as itself, everything else as a three-digit
// octal escape (which never runs into the next character).
func cq(s string) string {
	var b strings.Builder
	b.WriteByte('"')
	for i := 0; i < len(s); i++ {
		c := s[i]
		switch {
		case c == '"' || c == '\\':
			b.WriteByte('\\')
			b.WriteByte(c)
		case c == '?':
			b.WriteString("\\?") // no trigraphs
		case c >= 0x20 && c < 0x7f:
			b.WriteByte(c)
		default:
			fmt.Fprintf(&b, "\\%03o", c)
		}
	}
	b.WriteByte('"')
	return b.String()
}

func readValue(dec *json.Decoder) (any, error) {
	tok, err := dec.Token()
	if err != nil {
		return nil, err
	}
	switch t := tok.(type) {
	case json.Delim:
		switch t {
		case '[':
			arr := []any{}
			for dec.More() {
				v, err := readValue(dec)
				if err != nil {
					return nil, err
				}
				arr = append(arr, v)
			}
			if _, err := dec.Token(); err != nil {
				return nil, err
			}
			return arr, nil
		case '{':
			obj := map[string]any{}
			for dec.More() {
				kt, err := dec.Token()
				if err != nil {
					return nil, err
				}
				k, ok := kt.(string)
				if !ok {
					return nil, errInvalid
				}
				if _, dup := obj[k]; dup {
					return nil, fmt.Errorf("duplicate key %q", k)
				}
				v, err := readValue(dec)
				if err != nil {
					return nil, err
				}
				obj[k] = v
			}
			if _, err := dec.Token(); err != nil {
				return nil, err
			}
			return obj, nil
		default:
			return nil, errInvalid
		}
	default:
		return t, nil
	}
}

func canonicalJSON(raw []byte) ([]byte, error) {
	dec := json.NewDecoder(bytes.NewReader(raw))
	dec.UseNumber()
	v, err := readValue(dec)
	if err != nil {
		return nil, fmt.Errorf("%w: JSON: %v", errInvalid, err)
	}
	if _, err := dec.Token(); err != io.EOF {
		return nil, fmt.Errorf("%w: trailing JSON", errInvalid)
	}
	return json.Marshal(v)
}

func digest(v any) string {
	b, err := json.Marshal(v)
	if err != nil {
		panic("nativeprotocol: non-JSON identity")
	}
	sum := sha256.Sum256(b)
	return hex.EncodeToString(sum[:])
}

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

type Request struct {
	ID      string          `json:"id"`
	Members []MemberRef     `json:"members"`
	Options json.RawMessage `json:"options"`
}

type Session struct {
	ConversationID  string `json:"conversation_id"`
	ParentSessionID string `json:"parent_session_id"`
}

func factKey(scopeKey, kind string, identity any) string {
	return digest(struct {
		Scope    string
		Kind     string
		Identity any
	}{scopeKey, kind, identity})
}

func initialMember(scopeKey, op, handle, slot string, config []byte) MemberRef {
	c, err := canonicalJSON(config)
	if err != nil {
		panic(err)
	}
	id := digest([]string{"member", scopeKey, op, handle, slot})
	sum := sha256.Sum256(c)
	return MemberRef{id, digest([]string{"initial-attempt", id}), hex.EncodeToString(sum[:])}
}

func newRequest(scopeKey string, members []MemberRef, options []byte) Request {
	c, err := canonicalJSON(options)
	if err != nil {
		panic(err)
	}
	sorted := append([]MemberRef(nil), members...)
	sort.Slice(sorted, func(i, j int) bool { return sorted[i].MemberID < sorted[j].MemberID })
	r := Request{Members: sorted, Options: c}
	r.ID = digest(struct {
		Scope   string
		Request Request
	}{scopeKey, r})
	return r
}

func main() {
	fmt.Println("// kCanonicalCases: {input, canonical bytes or \"\", error text or \"\"}")
	for _, in := range []string{
		`{"b":1,"a":[true,false,null],"c":{"y":"z","x":[]}}`,
		" {\n\t\"a\" : 1 } \n",
		`{"a":1.0,"b":1,"c":1e2,"d":100,"e":-0,"f":123456789012345678901234567890,"g":1E-2}`,
		`"<a href='x'>&amp;</a>"`,
		`"\u003c\u003e\u0026 \u2028\u2029"`,
		"\"\xe2\x80\xa8\"",
		`"\ud83d\ude00 \ud83d \ude00x"`,
		"\"bad \xff\xfe utf8 \xc3\"",
		`"\n\r\t\u0001\u001f\u007f\"\\\/"`,
		`{"\u00e9":1,"e\u0301":2,"z":3,"A":4,"é2":5}`,
		`{"a":1,"\u0061":2}`,
		`{"a":{"b":1,"b":2}}`,
		`{"a":1,"a":1}`,
		`[1,{"k":"v"},[],{}]`,
		`null`, `true`, `12.50`, `"x"`,
		``, `   `, "\n\t",
		`{"a":1} {"b":2}`, `{"a":1}x`, `1 2`, `[1]]`,
		`{"a":1`, `{"a"}`, `{1:2}`, `[1,]`, `{"a":1,}`, `nul`, `01`, `"abc`, `]`, `{"a":]}`,
	} {
		out, err := canonicalJSON([]byte(in))
		if err != nil {
			fmt.Printf("    {%s, \"\", %s},\n", cq(in), cq(err.Error()))
		} else {
			fmt.Printf("    {%s, %s, \"\"},\n", cq(in), cq(string(out)))
		}
	}

	scope := Scope{"https://runtime.example.test", "tenant-1", "42", "task-7", "native-members-v1", "lane-a"}
	scopeB := scope
	scopeB.BackendLane = "lane-b"
	scopeKey := digest(scope)
	session := Session{"conv-1", "sess-<1>"}
	m1 := initialMember(scopeKey, "generate", "h1", "image", []byte(`{"prompt":"a <cat>","n":1}`))
	m2 := initialMember(scopeKey, "generate", "h2", "video", []byte(`{"z":[1,2],"a":"b"}`))
	m3 := initialMember(digest(scopeB), "generate", "h1", "image", []byte(`{"prompt":"a <cat>","n":1}`))
	req := newRequest(scopeKey, []MemberRef{m2, m1}, []byte(`{"mode":"batch","count":2}`))
	one := newRequest(scopeKey, []MemberRef{m1}, []byte(`{}`))

	fmt.Println("// kIdentityCases: {name, value}")
	row := func(name, v string) { fmt.Printf("    {%s, %s},\n", cq(name), cq(v)) }
	row("scope key", scopeKey)
	row("scope key, lane b", digest(scopeB))
	row("m1 member id", m1.MemberID)
	row("m1 attempt id", m1.AttemptID)
	row("m1 config hash", m1.ConfigHash)
	row("m2 member id", m2.MemberID)
	row("m2 attempt id", m2.AttemptID)
	row("m2 config hash", m2.ConfigHash)
	row("m1 member id, lane b", m3.MemberID)
	row("request id", req.ID)
	row("one-member request id", one.ID)
	row("session key", factKey(scopeKey, "session", session))
	row("pause key", factKey(scopeKey, "pause", session))
	row("call key", factKey(scopeKey, "call", []string{session.ConversationID, session.ParentSessionID, "call-1"}))
	row("resume key", factKey(scopeKey, "resume-command", session))
	row("member-attempt key", factKey(scopeKey, "member-attempt", []string{m1.MemberID, m1.AttemptID}))
	row("decision key", factKey(scopeKey, "decision", []string{m1.MemberID, m1.AttemptID}))
	row("admission key", factKey(scopeKey, "admission", []string{m1.MemberID, m1.AttemptID}))
	row("execution id", factKey(scopeKey, "execution", []string{m1.MemberID, m1.AttemptID}))
	row("question id", "question_"+digest([]string{session.ConversationID, session.ParentSessionID, "call-1"}))
	reqJSON, _ := json.Marshal(req)
	row("request payload", string(reqJSON))
}
