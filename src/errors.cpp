/*
 * Copies of an Error share one immutable node, and that node is its identity; wrap makes a new
 * node that holds the inner error.
 */
#include "errors.h"

namespace telmir {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr})) {}

Error Error::wrap(std::string_view context, const Error& inner) {
    std::string text;
    text.reserve(context.size() + 2 + inner.text().size());
    text.append(context).append(": ").append(inner.text());
    return Error(
        std::make_shared<Node>(Node{std::move(text), std::make_shared<const Error>(inner)}));
}

bool Error::is(const Error& target) const {
    for (const Error* e = this; e != nullptr; e = e->inner()) {
        // Nodes are compared, so an error with equal text that was built separately never matches.
        if (e->node_ == target.node_) return true;
    }
    return false;
}

const Error& errUnauthorized() {
    // It is built once, so every caller gets the same identity.
    static const Error sentinel("unauthorized");
    return sentinel;
}

}  // namespace telmir
