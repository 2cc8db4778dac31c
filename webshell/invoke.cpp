// One call of the command channel: its arguments, read by key, and its reply.
#include "webshell/app_internal.hpp"

namespace webshell {

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Responder::~Responder() {
  if (!sent_.load()) send(false, dump_json("the command ended without a reply"));
}

void Responder::send(bool ok, std::string body) {
  if (sent_.exchange(true)) return;
  // The hold on the page's reply goes with the answer, as the last hold may
  // be dropped on a worker thread.
  if (reply_) return answer_call(std::move(reply_), ok, body);
  if (sink_) sink_(ok, std::move(body));
}

Invoke::Invoke(std::string name, Window window, Json args, std::shared_ptr<Responder> responder, std::string origin,
               std::string frame)
    : name_(std::move(name)),
      window_(std::move(window)),
      args_(std::move(args)),
      responder_(std::move(responder)),
      origin_(std::move(origin)),
      frame_(std::move(frame)) {}

void Invoke::reply(Json value) const {
  if (responder_) responder_->send(true, dump_json(value));
}

void Invoke::reply_error(std::string_view text) const {
  if (responder_) responder_->send(false, dump_json(std::string(text)));
}

std::expected<Window, std::string> Invoke::calling_window() const {
  if (!window_.alive()) return std::unexpected(std::string(kNotAWindow));
  return window_;
}

namespace {
const Json* find_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string arg_error(const std::string& command, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + std::string(what);
}
}  // namespace

std::expected<std::string, std::string> Invoke::text(std::string_view key) const {
  auto text = text_view(key);
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

std::expected<std::string_view, std::string> Invoke::text_view(std::string_view key) const {
  const Json* value = find_arg(args_, key);
  if (!value) return std::unexpected(arg_error(name_, key, "missing required key"));
  if (!value->is_string()) return std::unexpected(arg_error(name_, key, "expected a string"));
  return std::string_view(value->get_ref<const std::string&>());
}

std::expected<std::optional<std::string>, std::string> Invoke::optional_text(std::string_view key) const {
  const Json* value = find_arg(args_, key);
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(arg_error(name_, key, "expected a string"));
  return std::optional<std::string>(value->get_ref<const std::string&>());
}

std::expected<std::optional<double>, std::string> Invoke::optional_number(std::string_view key) const {
  const Json* value = find_arg(args_, key);
  if (!value) return std::optional<double>();
  if (!value->is_number()) return std::unexpected(arg_error(name_, key, "expected a number"));
  if (value->is_number_unsigned()) return std::optional<double>(double(value->get<std::uint64_t>()));
  if (value->is_number_integer()) return std::optional<double>(double(value->get<std::int64_t>()));
  return std::optional<double>(value->get<double>());
}

std::expected<std::optional<std::uint64_t>, std::string> Invoke::optional_u64(std::string_view key) const {
  const Json* value = find_arg(args_, key);
  if (!value) return std::optional<std::uint64_t>();
  if (value->is_number_unsigned()) return std::optional<std::uint64_t>(value->get<std::uint64_t>());
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return std::optional<std::uint64_t>(std::uint64_t(value->get<std::int64_t>()));
  return std::unexpected(arg_error(name_, key, "expected an unsigned 64-bit integer"));
}

namespace testing {
Invoke make_invoke(std::string name, Window window, Json args, std::function<void(bool ok, Json value)> on_reply) {
  auto responder = std::make_shared<Responder>([on_reply = std::move(on_reply)](bool ok, std::string body) {
    if (on_reply) on_reply(ok, Json::parse(body, nullptr, false));
  });
  return Invoke(std::move(name), std::move(window), std::move(args), std::move(responder));
}
}  // namespace testing

}  // namespace webshell
