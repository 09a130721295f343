// The baseline of the JSON benchmarks: RapidJSON's DOM parse (default flags: numbers read as
// integers or doubles, no UTF-8 validation) followed by a compact write with every object's members
// in ascending byte order of their names, the order our canonical form uses. Benchmarks only.
#pragma once

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zelnor::bench {

class RapidJSONSortedWriter {
 public:
  // The sorted compact text of `text`, or false when RapidJSON refuses it.
  bool Run(std::string_view text, std::string& out) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) return false;
    buffer_.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer_);
    Write(doc, writer);
    out.assign(buffer_.GetString(), buffer_.GetSize());
    return true;
  }

 private:
  using Member = rapidjson::Value::Member;

  static bool NameLess(const Member* a, const Member* b) {
    const size_t na = a->name.GetStringLength(), nb = b->name.GetStringLength();
    const int c = std::memcmp(a->name.GetString(), b->name.GetString(), std::min(na, nb));
    return c != 0 ? c < 0 : na < nb;
  }

  void Write(const rapidjson::Value& v, rapidjson::Writer<rapidjson::StringBuffer>& w) {
    if (v.IsObject()) {
      // Member pointers sorted in a shared scratch area; nested objects use the space above.
      const size_t base = order_.size();
      for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) order_.push_back(&*it);
      std::sort(order_.begin() + static_cast<std::ptrdiff_t>(base), order_.end(), NameLess);
      w.StartObject();
      for (size_t i = base; i < order_.size(); ++i) {
        const Member* m = order_[i];
        w.Key(m->name.GetString(), m->name.GetStringLength());
        Write(m->value, w);
      }
      w.EndObject();
      order_.resize(base);
    } else if (v.IsArray()) {
      w.StartArray();
      for (const rapidjson::Value& item : v.GetArray()) Write(item, w);
      w.EndArray();
    } else {
      v.Accept(w);
    }
  }

  rapidjson::StringBuffer buffer_;
  std::vector<const Member*> order_;
};

// The loop of a baseline benchmark over `doc`, in bytes of input per second.
inline void MeasureRapidJSONSortedWrite(benchmark::State& state, const std::string& doc) {
  RapidJSONSortedWriter writer;
  std::string out;
  for (auto _ : state) {
    if (!writer.Run(doc, out)) {
      state.SkipWithError("RapidJSON refused the document");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(doc.size()) * state.iterations());
}

}  // namespace zelnor::bench
