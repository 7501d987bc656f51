// Error values: an exact text, optionally wrapping an inner error that stays
// reachable, so callers can recognise a sentinel through any wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace telmir {

class Error {
  public:
    // A new error with its own identity.
    explicit Error(std::string text);

    // "context: inner", keeping `inner` reachable (the %w convention).
    static Error wrap(std::string_view context, const Error& inner);

    const std::string& text() const { return node_->text; }
    // The wrapped error, or nullptr.
    const Error* inner() const { return node_->inner.get(); }

    // True when this error or any error it wraps is `target` itself
    // (identity, not text).
    bool is(const Error& target) const;

    friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  private:
    struct Node {
        std::string text;
        std::shared_ptr<const Error> inner;
    };
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected(std::move(e));
}
inline std::unexpected<Error> failWrap(std::string_view context, const Error& inner) {
    return std::unexpected(Error::wrap(context, inner));
}

// Returned by the site client, unwrapped, exactly when the site answers 401.
const Error& errUnauthorized();

}  // namespace telmir
