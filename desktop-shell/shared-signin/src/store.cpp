// The record's entry in the desktop's Secret Service, through libsecret.
#include <libsecret/secret.h>

#include <thread>
#include <utility>

#include "env.hpp"
#include "net.hpp"
#include "tovra/build_settings.hpp"

namespace tovra::net {

struct RecordEntry::State {
  SecretService* service = nullptr;  // owned reference
  SecretStoreTarget target;

  ~State() {
    if (service != nullptr) g_object_unref(service);
  }
};

RecordEntry::RecordEntry(std::unique_ptr<State> state) : state_(std::move(state)) {}
RecordEntry::RecordEntry(RecordEntry&&) noexcept = default;
RecordEntry& RecordEntry::operator=(RecordEntry&&) noexcept = default;
RecordEntry::~RecordEntry() = default;

namespace {

constexpr guint store_call_timeout_ms = 10'000;

// The one thread whose loop runs the deadlines of the store calls.
GMainContext* deadline_context() {
  static GMainContext* context = [] {
    GMainContext* own = g_main_context_new();
    std::thread([own] {
      g_autoptr(GMainLoop) loop = g_main_loop_new(own, FALSE);
      g_main_loop_run(loop);
    }).detach();
    return own;
  }();
  return context;
}

gboolean on_store_deadline(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

// The cancellable of one call to the Secret Service, cancelled when the call
// has taken 10 s: a store (or a session bus) that does not answer fails the
// call instead of holding its thread.
class StoreCall {
 public:
  StoreCall() : cancellable_(g_cancellable_new()), timer_(g_timeout_source_new(store_call_timeout_ms)) {
    g_source_set_callback(timer_, on_store_deadline, g_object_ref(cancellable_), g_object_unref);
    g_source_attach(timer_, deadline_context());
  }
  StoreCall(const StoreCall&) = delete;
  StoreCall& operator=(const StoreCall&) = delete;
  ~StoreCall() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    g_object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  GSource* timer_;
};

// Items are matched on the two attributes alone, without the schema name, so
// that an entry written by any other shell (or by secret-tool) with the same
// service and username is the same entry.
const SecretSchema* record_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The table borrows the target's texts; it must not outlive them.
Attributes attributes_of(const SecretStoreTarget& target) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(target.service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(target.user.c_str()));
  return Attributes(table);
}

std::string message_of(const GError* error, std::string_view fallback) {
  if (error != nullptr && error->message != nullptr) return error->message;
  return std::string(fallback);
}

struct ItemList {
  GList* items = nullptr;

  ItemList() = default;
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Every item of the entry, unlocked where the store allows it.
std::expected<ItemList, std::string> find_items(const RecordEntry& entry, SecretSearchFlags flags) {
  auto& state = entry.state();
  auto attributes = attributes_of(state.target);
  g_autoptr(GError) error = nullptr;
  ItemList found;
  StoreCall call;
  found.items = secret_service_search_sync(state.service, record_schema(), attributes.get(),
                                           static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK),
                                           call.cancellable(), &error);
  if (error != nullptr) return std::unexpected(message_of(error, "secret store search failed"));
  return found;
}

struct NoEntry {};

// The entry's secret text; NoEntry when there is none.
std::expected<std::string, std::variant<NoEntry, std::string>> secret_store_get(const RecordEntry& entry) {
  auto found = find_items(entry, SECRET_SEARCH_LOAD_SECRETS);
  if (!found) return std::unexpected(found.error());
  if (found->items == nullptr) return std::unexpected(NoEntry{});
  auto* item = static_cast<SecretItem*>(found->items->data);
  if (secret_item_get_locked(item)) return std::unexpected(std::string("secret store entry is locked"));
  g_autoptr(SecretValue) value = secret_item_get_secret(item);
  if (value == nullptr) {
    g_autoptr(GError) error = nullptr;
    StoreCall call;
    if (!secret_item_load_secret_sync(item, call.cancellable(), &error)) {
      return std::unexpected(message_of(error, "secret store read failed"));
    }
    value = secret_item_get_secret(item);
  }
  if (value == nullptr) return std::unexpected(std::string("secret store entry has no secret"));
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  // A secret that is not UTF-8 text is a store failure, not an unusable
  // record. A NUL byte is valid UTF-8: such a text goes to the record's reader
  // (and reads as no record), so that a sign-out can still remove it.
  if (data == nullptr || !env::valid_utf8(std::string_view(data, length))) {
    return std::unexpected(std::string("secret store entry is not text"));
  }
  return std::string(data, length);
}

// Replaces the secret of the existing item, or creates one in the default
// collection; a second item with the same attributes is never made.
std::expected<void, std::string> secret_store_set(const RecordEntry& entry, std::string_view text) {
  auto found = find_items(entry, SECRET_SEARCH_NONE);
  if (!found) return std::unexpected(found.error());
  g_autoptr(SecretValue) value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  g_autoptr(GError) error = nullptr;
  if (found->items != nullptr) {
    auto* item = static_cast<SecretItem*>(found->items->data);
    StoreCall call;
    if (!secret_item_set_secret_sync(item, value, call.cancellable(), &error)) {
      return std::unexpected(message_of(error, "secret store write failed"));
    }
    return {};
  }
  auto& state = entry.state();
  auto attributes = attributes_of(state.target);
  StoreCall call;
  if (!secret_service_store_sync(state.service, record_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 "Tovra desktop shared sign-in", value, call.cancellable(), &error)) {
    return std::unexpected(message_of(error, "secret store write failed"));
  }
  return {};
}

// Deletes every item of the entry; NoEntry when there was none.
std::expected<void, std::variant<NoEntry, std::string>> secret_store_delete(const RecordEntry& entry) {
  auto found = find_items(entry, SECRET_SEARCH_ALL);
  if (!found) return std::unexpected(found.error());
  if (found->items == nullptr) return std::unexpected(NoEntry{});
  for (GList* node = found->items; node != nullptr; node = node->next) {
    g_autoptr(GError) error = nullptr;
    StoreCall call;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), call.cancellable(), &error)) {
      return std::unexpected(message_of(error, "secret store delete failed"));
    }
  }
  return {};
}

}  // namespace

SecretStoreTarget secret_store_target() { return {std::string(build::secret_service), "shared"}; }

std::expected<RecordEntry, std::string> open_record_entry(const SecretStoreTarget& target) {
  g_autoptr(GError) error = nullptr;
  // Connecting to the session bus is under the deadline too: a bus that
  // accepts and never answers would hold it. No session is opened here:
  // libsecret opens its encrypted session when a secret is first loaded or
  // stored (under that call's deadline), so a start that finds no entry is
  // spared the session's key exchange, which costs more than the search.
  StoreCall call;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, call.cancellable(), &error);
  if (service == nullptr) return std::unexpected(message_of(error, "secret store unavailable"));
  auto state = std::make_unique<RecordEntry::State>();
  state->service = service;
  state->target = target;
  return RecordEntry(std::move(state));
}

std::expected<void, std::string> save_record_secret(const SecretStoreTarget& target, std::string_view secret) {
  auto entry = open_record_entry(target);
  if (!entry) return std::unexpected(entry.error());
  return secret_store_set(*entry, secret);
}

std::expected<void, std::string> delete_record_secret(const SecretStoreTarget& target) {
  auto entry = open_record_entry(target);
  if (!entry) return std::unexpected(entry.error());
  auto deleted = secret_store_delete(*entry);
  if (deleted || std::holds_alternative<NoEntry>(deleted.error())) return {};
  return std::unexpected(std::get<std::string>(deleted.error()));
}

RecordLookup load_shared_record(const SigninContext& ctx) {
  std::expected<std::string, std::variant<NoEntry, std::string>> text;
  {
    auto entry = open_record_entry(ctx.target);
    if (!entry) return VaultError{entry.error()};
    text = secret_store_get(*entry);
  }  // the entry is dropped before the text is looked at
  if (!text) {
    if (std::holds_alternative<NoEntry>(text.error())) return RecordNone{};
    return VaultError{std::get<std::string>(text.error())};
  }
  auto record = parse_shared_record(*text);
  if (!record) return RecordNone{};
  return *std::move(record);
}

}  // namespace tovra::net
