#include "provider/discovery.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <json_core/reader.h>

#include "provider/openai_catalog.h"
#include "rt/offload.h"
#include "support/error.h"
#include "support/url.h"

namespace tovra::provider {

using config::ProviderKind;
using json::Value;

namespace {

// A model list larger than this is not a model list; the pages of one
// listing together are held to it as one body is.
constexpr std::size_t kMaxCatalogBody = 32u << 20;

const Value* member(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const Value& v, const char* key) {
  const Value* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

Model fixed(std::string id, std::string name) { return Model{std::move(id), std::move(name), std::nullopt, std::nullopt}; }

[[noreturn]] void invalid_catalog() { throw Error("The provider returned an invalid model catalog."); }

// What one page of a listing says: the models of its "data" and "models"
// arrays (none where that member is not an array) and its paging members.
// A member given twice counts with its last value, as in a parsed tree.
struct Page {
  std::optional<std::vector<Model>> data, models;
  std::optional<std::string> next_page_token, last_id;
  std::optional<bool> has_more;
};

// Reads a page straight from the reader core's events, building the models
// as their items end, so a listing never stands as a tree beside its body.
// Values are placed by depth: the body's members at 1, the items of its
// "data" or "models" array at 2, an item's members at 3 and the elements of
// an item's lists at 4; everything else is passed over.
class PageReader {
 public:
  PageReader(ProviderKind kind, std::size_t body_size) : kind_(kind), body_size_(body_size) {}

  Page page;

  void null_value(const json_core::Mark&, const json_core::Mark&) { forget_member(); }
  void boolean(bool b, const json_core::Mark&, const json_core::Mark&) {
    if (depth_ == 1 && top_ == Top::has_more) {
      page.has_more = b;
      return;
    }
    forget_member();
  }
  void number(const json_core::Number& n, const json_core::Mark&, const json_core::Mark&) {
    if (depth_ == 3 && in_item_ && field_ == Field::created && n.kind == json_core::Number::Kind::Unsigned) {
      item_.created = n.unsigned_value;
      return;
    }
    forget_member();
  }
  void string(std::string_view s, const json_core::Mark&, const json_core::Mark&) {
    if (depth_ == 1 && (top_ == Top::next_page_token || top_ == Top::last_id)) {
      (top_ == Top::last_id ? page.last_id : page.next_page_token) = std::string(s);
      return;
    }
    if (depth_ == 3 && in_item_) {
      if (ItemText* text = item_text(field_)) {
        text->value.assign(s);
        text->given = true;
        return;
      }
    }
    if (depth_ == 4 && list_ != Field::other) {
      if (list_ == Field::supported_parameters && s == "tools") item_.tools = true;
      if (list_ == Field::generation_methods && s == "generateContent") item_.generates = true;
      return;
    }
    forget_member();
  }
  void begin_array(const json_core::Mark& start) {
    if (depth_ == 1 && (top_ == Top::data || top_ == Top::models)) {
      items_ = &collection(top_).emplace();
      // Room for an item in every 64 bytes left, which no real listing's
      // items undercut: a list that grows by doubling holds its old and its
      // new copy at once, while room never written is never resident. Once
      // a page: a body of many such arrays is no listing.
      if (!reserved_) items_->reserve((body_size_ - start.index) / 64);
      reserved_ = true;
    } else if (depth_ == 3 && in_item_ &&
               (field_ == Field::supported_parameters || field_ == Field::generation_methods)) {
      list_ = field_;
      if (field_ == Field::supported_parameters) {
        item_.parameters_listed = true;
        item_.tools = false;
      } else {
        item_.generates = false;
      }
    } else {
      forget_member();
    }
    ++depth_;
  }
  void end_array(const json_core::Mark&) {
    --depth_;
    if (depth_ == 1) items_ = nullptr;
    if (depth_ == 3) list_ = Field::other;
  }
  void begin_object(const json_core::Mark&) {
    if (depth_ == 0) {
      root_object_ = true;
    } else if (depth_ == 2 && items_) {
      in_item_ = true;
      item_.clear();
    } else {
      forget_member();
    }
    ++depth_;
  }
  void key(std::string_view k, const json_core::Mark&, std::size_t) {
    if (depth_ == 1 && root_object_) {
      top_ = k == "data"            ? Top::data
             : k == "models"        ? Top::models
             : k == "nextPageToken" ? Top::next_page_token
             : k == "has_more"      ? Top::has_more
             : k == "last_id"       ? Top::last_id
                                    : Top::other;
    } else if (depth_ == 3 && in_item_) {
      field_ = k == "id"                           ? Field::id
               : k == "name"                       ? Field::name
               : k == "display_name"               ? Field::display_name
               : k == "displayName"                ? Field::display_name_camel
               : k == "created"                    ? Field::created
               : k == "supported_parameters"       ? Field::supported_parameters
               : k == "supportedGenerationMethods" ? Field::generation_methods
                                                   : Field::other;
    }
  }
  void end_object(const json_core::Mark&) {
    --depth_;
    if (depth_ == 2 && in_item_) {
      in_item_ = false;
      finish_item();
    }
  }

 private:
  enum class Top : std::uint8_t { other, data, models, next_page_token, has_more, last_id };
  enum class Field : std::uint8_t {
    other,
    id,
    name,
    display_name,
    display_name_camel,
    created,
    supported_parameters,
    generation_methods,
  };
  struct ItemText {
    std::string value;
    bool given = false;  // the member's last value is a string
    const std::string* get() const { return given ? &value : nullptr; }
  };
  // One item's members so far. Its texts keep their room from item to item.
  struct Item {
    ItemText id, name, display_name, display_name_camel;
    std::optional<std::uint64_t> created;
    bool parameters_listed = false, tools = false;
    bool generates = false;  // the last list of methods holds generateContent
    void clear() {
      id.given = name.given = display_name.given = display_name_camel.given = false;
      created.reset();
      parameters_listed = tools = generates = false;
    }
  };

  std::optional<std::vector<Model>>& collection(Top top) { return top == Top::data ? page.data : page.models; }

  ItemText* item_text(Field f) {
    switch (f) {
      case Field::id: return &item_.id;
      case Field::name: return &item_.name;
      case Field::display_name: return &item_.display_name;
      case Field::display_name_camel: return &item_.display_name_camel;
      default: return nullptr;
    }
  }

  // A value, or the start of a container, that is not what its place
  // wants: the member it stands for no longer counts (a later occurrence
  // of a key replaces the earlier one).
  void forget_member() {
    if (depth_ == 1 && root_object_) {
      switch (top_) {
        case Top::data:
        case Top::models: collection(top_).reset(); break;
        case Top::next_page_token: page.next_page_token.reset(); break;
        case Top::last_id: page.last_id.reset(); break;
        case Top::has_more: page.has_more.reset(); break;
        case Top::other: break;
      }
    } else if (depth_ == 3 && in_item_) {
      if (ItemText* text = item_text(field_)) text->given = false;
      if (field_ == Field::created) item_.created.reset();
      if (field_ == Field::supported_parameters) item_.parameters_listed = false;
      if (field_ == Field::generation_methods) item_.generates = false;
    }
  }

  void finish_item() {
    if (kind_ == ProviderKind::kGemini && !item_.generates) return;
    const std::string* raw_id = item_.id.get();
    if (!raw_id) raw_id = item_.name.get();
    if (!raw_id) return;
    std::string_view id = *raw_id;
    while (id.starts_with("models/")) id.remove_prefix(7);

    const OpenAIModelMetadata* known = kind_ == ProviderKind::kOpenai ? openai_metadata(id) : nullptr;
    if (known && known->status == OpenAIModelStatus::retired) return;

    Model model;
    model.id = std::string(id);
    const std::string* name = item_.display_name.get();
    if (!name) name = item_.display_name_camel.get();
    if (!name) name = item_.name.get();
    model.display_name = name ? *name : model.id;
    if (known && model.display_name == model.id) model.display_name = known->displayName;
    model.created_at = item_.created;
    if (item_.parameters_listed) model.supports_tools = item_.tools;
    items_->push_back(std::move(model));
  }

  ProviderKind kind_;
  std::size_t body_size_;
  int depth_ = 0;  // containers open around the next value
  bool root_object_ = false;
  bool reserved_ = false;
  Top top_ = Top::other;
  std::vector<Model>* items_ = nullptr;  // the "data" or "models" array being read
  bool in_item_ = false;
  Item item_;
  Field field_ = Field::other;
  Field list_ = Field::other;  // the item's list being read
};

// One page of the listing; `budget` is what is left of the bound for the
// listing's pages together.
Page fetch(const net::Client& client, const Url& url, ProviderKind kind, const std::optional<std::string>& key,
           std::chrono::milliseconds timeout, std::size_t& budget) {
  net::Request request;
  request.method = "GET";
  request.url = url;
  request.total_timeout = timeout;
  authenticate(request, kind, key);
  net::Response response = check_response(send(client, request));
  std::string body;
  while (auto chunk = response.next_chunk()) {
    if (chunk->size() > budget - body.size()) invalid_catalog();
    body += *chunk;
  }
  budget -= body.size();
  // A listing near its bound takes a while to read: on a worker, so that a
  // cancel is answered while it is read. The body goes as soon as it is read.
  return rt::offload([body = std::move(body), kind]() mutable {
    PageReader reader(kind, body.size());
    if (const auto failure = json_core::read(body, reader)) throw Error(failure->message(body));
    std::string().swap(body);
    return std::move(reader.page);
  });
}

// The models of every page in order, sorted by id; of the records of one id
// the last is kept.
std::vector<Model> sorted_by_id(std::vector<Model> models) {
  std::stable_sort(models.begin(), models.end(), [](const Model& a, const Model& b) { return a.id < b.id; });
  auto kept = models.begin();
  for (auto it = models.begin(); it != models.end(); ++it) {
    if (std::next(it) != models.end() && std::next(it)->id == it->id) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  models.erase(kept, models.end());
  return models;
}

std::vector<Model> remote(const config::Connection& connection, const std::optional<std::string>& key,
                          const DiscoveryOptions& options) {
  const ProviderKind kind = connection.provider;
  if (!config::may_run_without_key(kind) && !key) throw Error("Supply an API key for " + connection.name + ".");
  net::Client http = client(options.limits);
  // Every page, the first included, goes to this parse of the endpoint; one
  // that does not parse is sent nowhere.
  const Url url = with_context("Could not connect to the provider.", [&] {
    return Url::parse(connection.base_url() + "/" + (kind == ProviderKind::kOllama ? "api/tags" : "models"));
  });

  std::vector<Model> found;
  std::size_t budget = kMaxCatalogBody;
  std::optional<std::string> cursor;
  int requests = 0;
  for (;;) {
    if (requests == kMaxDiscoveryRequests) throw Error("The model catalog exceeded the pagination limit.");
    ++requests;
    Url page_url = url;
    if (cursor) page_url.append_query_pair(kind == ProviderKind::kAnthropic ? "after_id" : "pageToken", *cursor);
    Page page = fetch(http, page_url, kind, key, options.request_timeout, budget);
    std::optional<std::vector<Model>>& items = page.data ? page.data : page.models;
    if (!items) invalid_catalog();
    if (found.empty()) {
      found = std::move(*items);
    } else {
      found.insert(found.end(), std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
    }

    cursor.reset();
    if (kind == ProviderKind::kGemini) {
      // An empty token is how the service says there are no more pages.
      if (page.next_page_token && !page.next_page_token->empty()) cursor = std::move(page.next_page_token);
    } else if (kind == ProviderKind::kAnthropic) {
      if (page.last_id && page.has_more.value_or(false)) cursor = std::move(page.last_id);
    }
    if (!cursor) break;
  }
  return sorted_by_id(std::move(found));
}

}  // namespace

Value Model::to_json() const {
  Value v = Value::object();
  v["id"] = id;
  v["displayName"] = display_name;
  if (created_at) v["createdAt"] = *created_at;
  if (supports_tools) v["supportsTools"] = *supports_tools;
  return v;
}

Value to_json(const std::vector<Model>& models) {
  Value list = Value::array();
  for (const Model& m : models) list.push_back(m.to_json());
  return list;
}

void write_json(std::string& out, std::vector<Model> models, json::Layout layout) {
  // Room for the whole text at once, a little more than it takes (room never
  // written is never resident): a text that grows by doubling holds its old
  // and its new copy at once.
  std::size_t room = 128 * models.size();
  for (const Model& m : models) room += m.id.size() + m.display_name.size();
  out.reserve(out.size() + room);
  json::write_array(
      out, models.size(),
      [&models](std::size_t i) {
        Value record = models[i].to_json();
        models[i] = Model{};  // written: its text is given back at once
        return record;
      },
      layout);
}

std::vector<Model> installed_models(const Value& status_list) {
  std::vector<Model> out;
  const Value* models = member(status_list, "models");
  if (!models || !models->is_array()) return out;
  for (const Value& entry : *models) {
    const Value* installed = member(entry, "installed");
    if (!installed || !installed->is_boolean() || !installed->get<bool>()) continue;
    const std::string* id = string_member(entry, "id");
    const std::string* name = string_member(entry, "name");
    if (id && name) out.push_back(fixed(*id, *name));
  }
  return out;
}

std::vector<Model> discover_models(const config::Connection& connection, const std::optional<std::string>& api_key,
                                   const DiscoveryOptions& options) {
  connection.validate();
  std::optional<std::string> key = api_key && !api_key->empty() ? api_key : std::nullopt;
  switch (connection.provider) {
    case ProviderKind::kOpenaiDecisions: return {fixed("gpt-6-luna", "GPT-6 Luna")};
    case ProviderKind::kQuov: return {fixed("quov-latest", "Quov")};
    case ProviderKind::kTovra:
      if (!options.local.chat) throw Error("Local models are not available in this build.");
      return installed_models(options.local.chat());
    case ProviderKind::kMevaro:
      if (!options.local.decision) throw Error("Local decision models are not available in this build.");
      return installed_models(options.local.decision());
    default: return remote(connection, key, options);
  }
}

}  // namespace tovra::provider
