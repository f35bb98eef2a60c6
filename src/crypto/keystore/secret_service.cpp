/*
 * Looks up, stores and deletes Secret Service items through libsecret's blocking calls, without
 * prompting and within a time limit. Lookup, Store and Clear follow one path: check the
 * attributes, start a Deadline, connect, then do the work with the Deadline's cancellable. That
 * one time limit covers the whole call and not each step. Small owner types release the GLib
 * objects on each return. When an operation fails after connecting, the cached proxy is usually
 * dropped so that the next call starts afresh.
 */
#include "crypto/keystore/secret_service.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace velto::keystore {

// SecretSchema holds bare char pointers, so the strings they point into are kept beside it. It
// lives on the heap and must not be changed once the constructor has filled it.
struct SecretServiceClient::Schema {
  std::string name;
  std::vector<std::string> attributeNames;
  SecretSchema schema{};
};

namespace {

// Cancels the operation's GCancellable when the timeout passes; libsecret's sync calls and the
// D-Bus connection set-up all give up on cancellation.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    // Started in the constructor body, when the mutex, condition variable and flag it uses already
    // exist.
    watcher_ = std::thread([this, timeout] {
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate covers a destructor that runs before the wait begins: done_ is then already
      // true and the wait ends at once. It also ignores spurious wake-ups.
      if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    // The watcher may still be using cancellable_, so it must have ended before the reference is
    // given up.
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

// Takes ownership of error and frees it; callers must not use the pointer afterwards. The Deadline
// is what cancels, so a cancellation is reported as a timeout, for example "within 2000 ms".
std::string takeError(GError* error, std::chrono::milliseconds timeout) {
  if (error == nullptr) return "unknown error";
  std::string text;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    text = "Secret Service did not answer within " + std::to_string(timeout.count()) + " ms";
  } else {
    text = error->message != nullptr ? error->message : "unknown error";
  }
  g_error_free(error);
  return text;
}

// Owns one reference to a GObject and gives it up on destruction. Copying is deleted because two
// owners would release the same reference twice.
template <typename T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* ptr) : p(ptr) {}
  ~GObjectPtr() {
    if (p != nullptr) g_object_unref(p);
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
};

// Made without destroy functions, so it frees the table but not the keys and values, which stay
// with whoever supplied them.
struct HashTable {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  ~HashTable() { g_hash_table_unref(table); }
};

// Frees the list and drops the reference held on each item; a null list, as after a failed search,
// is fine.
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The session bus connection and the service proxy, or the reason there is none.
struct Connection {
  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<SecretService> service;
  std::string error;
};

// Reports failure through c.error, which callers must test before using c.service. On failure of
// the bus the service is not tried.
void connect(Connection& c, GCancellable* cancellable, std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  c.bus.p = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (c.bus.p == nullptr) {
    c.error = takeError(error, timeout);
    return;
  }
  // A session bus that goes away must not take the whole client with it.
  g_dbus_connection_set_exit_on_close(c.bus.p, FALSE);
  c.service.p = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
  if (c.service.p == nullptr) c.error = takeError(error, timeout);
}

// Drops the cached proxy after a failure so that the next call connects afresh (the keyring
// daemon may have been restarted).
void forgetService() {
  secret_service_disconnect();
}

}  // namespace

SecretServiceClient::SecretServiceClient(std::string schemaName,
                                         std::vector<std::string> attributeNames,
                                         std::chrono::milliseconds timeout)
    : schema_(std::make_unique<Schema>()), timeout_(timeout) {
  schema_->name = std::move(schemaName);
  schema_->attributeNames = std::move(attributeNames);
  // These pointers stay valid because both strings were moved into the Schema first; pointing at
  // the parameters would leave them dangling.
  schema_->schema.name = schema_->name.c_str();
  schema_->schema.flags = SECRET_SCHEMA_NONE;
  // Leaves at least the last slot zeroed, since libsecret finds the end of the attribute list by a
  // null name.
  for (size_t i = 0; i < schema_->attributeNames.size() && i < 31; ++i) {
    schema_->schema.attributes[i] = {schema_->attributeNames[i].c_str(),
                                     SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
}

SecretServiceClient::~SecretServiceClient() = default;

namespace {

// D-Bus carries attribute values as UTF-8 strings; anything else is refused before it is sent.
std::string fillAttributes(HashTable& table, const Attributes& attributes) {
  for (const auto& [name, value] : attributes) {
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr) ||
        std::memchr(value.data(), 0, value.size()) != nullptr) {
      return "attribute " + name + " is not valid UTF-8 text";
    }
    // The table borrows these pointers, so attributes must outlive it. The zero-byte test matters
    // because c_str() is read up to the first zero: a value of "ab", zero, "c" would be sent as
    // "ab".
    g_hash_table_insert(table.table, const_cast<char*>(name.c_str()),
                        const_cast<char*>(value.c_str()));
  }
  return {};
}

}  // namespace

// Gives the secret of the first unlocked match that has one. Early returns leave the status at its
// default, kUnreachable, so refused attributes, a failed connection and a failed search look alike
// to the caller except for the error text.
SecretLookup SecretServiceClient::Lookup(const Attributes& attributes) const {
  SecretLookup result;
  HashTable table;
  if (result.error = fillAttributes(table, attributes); !result.error.empty()) return result;
  Deadline deadline(timeout_);
  Connection c;
  connect(c, deadline.cancellable(), timeout_);
  if (!c.error.empty()) {
    result.error = c.error;
    return result;
  }
  GError* error = nullptr;
  ItemList found;
  // No SECRET_SEARCH_UNLOCK: a locked item is reported, never unlocked (that would prompt).
  found.items = secret_service_search_sync(
      c.service.p, &schema_->schema, table.table,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      deadline.cancellable(), &error);
  if (error != nullptr) {
    result.error = takeError(error, timeout_);
    forgetService();
    return result;
  }
  bool sawLocked = false;
  for (GList* l = found.items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      // The search goes on, as a later match may be in an unlocked collection.
      sawLocked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // The data belongs to value, so it is copied before the unref below.
    result.secret.assign(reinterpret_cast<const std::uint8_t*>(data),
                         reinterpret_cast<const std::uint8_t*>(data) + length);
    secret_value_unref(value);
    result.status = SecretStatus::kFound;
    return result;
  }
  // Must not become kNotFound: secretServiceKey(true) would take that as leave to store a new
  // wrapping key beside the locked one.
  if (sawLocked) {
    result.error = "the collection holding the item is locked";
    return result;
  }
  result.status = SecretStatus::kNotFound;
  return result;
}

std::string SecretServiceClient::Store(const Attributes& attributes, std::string_view label,
                                       std::span<const std::uint8_t> secret,
                                       const char* contentType) const {
  HashTable table;
  if (std::string bad = fillAttributes(table, attributes); !bad.empty()) return bad;
  std::string labelText(label);
  if (!g_utf8_validate(labelText.c_str(), -1, nullptr)) return "label is not valid UTF-8 text";
  Deadline deadline(timeout_);
  Connection c;
  connect(c, deadline.cancellable(), timeout_);
  if (!c.error.empty()) return c.error;

  GError* error = nullptr;
  GObjectPtr<SecretCollection> collection(
      secret_collection_for_alias_sync(c.service.p, SECRET_COLLECTION_DEFAULT,
                                       SECRET_COLLECTION_NONE, deadline.cancellable(), &error));
  // A null collection without an error means that no default exists, so the two cases are tested
  // apart.
  if (error != nullptr) {
    forgetService();
    return takeError(error, timeout_);
  }
  // Creating a missing collection or unlocking a locked one would both prompt the user.
  if (collection.p == nullptr) return "the Secret Service has no default collection";
  if (secret_collection_get_locked(collection.p)) return "the default collection is locked";

  // The value keeps its own copy of the secret. Our reference is dropped after the create call,
  // whether or not that worked.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), contentType);
  // With REPLACE, an item that has the same attributes is overwritten, so storing twice does not
  // leave two.
  GObjectPtr<SecretItem> item(
      secret_item_create_sync(collection.p, &schema_->schema, table.table, labelText.c_str(), value,
                              SECRET_ITEM_CREATE_REPLACE, deadline.cancellable(), &error));
  secret_value_unref(value);
  if (item.p == nullptr) {
    forgetService();
    return takeError(error, timeout_);
  }
  return {};
}

// Goes through all matches even when some fail, so an error does not mean that nothing was
// deleted. Secrets are not loaded, as deletion has no use for them.
std::string SecretServiceClient::Clear(const Attributes& attributes) const {
  HashTable table;
  if (std::string bad = fillAttributes(table, attributes); !bad.empty()) return bad;
  Deadline deadline(timeout_);
  Connection c;
  connect(c, deadline.cancellable(), timeout_);
  if (!c.error.empty()) return c.error;
  GError* error = nullptr;
  ItemList found;
  found.items = secret_service_search_sync(c.service.p, &schema_->schema, table.table,
                                           SECRET_SEARCH_ALL, deadline.cancellable(), &error);
  if (error != nullptr) {
    forgetService();
    return takeError(error, timeout_);
  }
  std::string result;
  for (GList* l = found.items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      // A later success does not clear this, and a later failure overwrites it: with one locked
      // item and one deleted, the caller still gets the locked text.
      result = "the collection holding the item is locked";
      continue;
    }
    if (!secret_item_delete_sync(item, deadline.cancellable(), &error)) {
      result = takeError(error, timeout_);
      // takeError has freed the error, and GLib expects a null pointer going into the next call.
      error = nullptr;
    }
  }
  return result;
}

}  // namespace velto::keystore
