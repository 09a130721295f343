/*
 * Walks a JSON value recursively and builds a new one in which rich-text editor objects are
 * collapsed to plain text. The input is never modified: lists and objects are rebuilt on the way
 * back up, and scalars are copied as they are. When an editor object is met the descent stops, and
 * its text comes from the body helper, which joins lines, and the leaf helper, which joins the
 * pieces within a line.
 */
#include "zelnor/workflow/text_input.h"

#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/workflow/text_input_internal.h"

namespace zelnor::workflow {

json::Value NormalizeWorkflowTextInputs(const json::Value& value) {
  if (value.IsArray()) {
    std::vector<json::Value> items;
    items.reserve(value.size());
    for (const json::Value& item : value.Items())
      items.push_back(NormalizeWorkflowTextInputs(item));
    return json::Value::Array(std::move(items));
  }
  if (!value.IsObject()) return value;

  const json::Value* data = value.Find("data");
  const json::Value* kind = value.Find("kind");
  if (data != nullptr && data->IsObject() && kind != nullptr && kind->IsString() &&
      EqualFold(kind->AsString(), "text")) {
    const json::Value* textContent = data->Find("textContent");
    const json::Value* content = data->Find("content");
    const json::Value* text = data->Find("text");
    // With none of the three present, the object falls through to the member-by-member rebuild and
    // keeps its "data".
    if (textContent != nullptr || content != nullptr || text != nullptr) {
      std::string body;
      // Presence alone decides here: a "textContent" that is a string, not a list, gives an empty
      // body even beside a filled "content".
      if (textContent != nullptr) {
        body = workflowRichTextBody(*textContent);
      } else if (content != nullptr && content->IsString() && !content->AsString().empty()) {
        body = content->AsString();
      } else if (text != nullptr && text->IsString()) {
        body = text->AsString();
      }
      std::vector<json::Member> members;
      members.reserve(3);
      members.push_back({"kind", json::Value::String("text")});
      members.push_back({"text", json::Value::String(std::move(body))});
      if (const json::Value* nodeID = value.Find("node_id"))
        members.push_back({"node_id", *nodeID});
      return json::Value::Object(std::move(members));
    }
  }

  std::vector<json::Member> members;
  members.reserve(value.size());
  for (const json::Member& m : value.Members()) {
    members.push_back({m.key, NormalizeWorkflowTextInputs(m.value)});
  }
  return json::Value::Object(std::move(members));
}

std::string workflowRichTextBody(const json::Value& value) {
  if (!value.IsArray()) return {};
  std::string out;
  // A flag, not a test for empty output, keeps leading blank lines: leaves "" and "a" give "\na".
  bool first = true;
  for (const json::Value& item : value.Items()) {
    if (!first) out.push_back('\n');
    first = false;
    out += workflowRichTextLeaf(item);
  }
  return out;
}

std::string workflowRichTextLeaf(const json::Value& value) {
  if (!value.IsObject()) return {};
  // A string "text" wins even when empty, and "children" is then not read.
  if (const json::Value* text = value.Find("text"); text != nullptr && text->IsString())
    return text->AsString();
  const json::Value* children = value.Find("children");
  if (children == nullptr || !children->IsArray()) return {};
  std::string out;
  for (const json::Value& child : children->Items()) out += workflowRichTextLeaf(child);
  return out;
}

}  // namespace zelnor::workflow
