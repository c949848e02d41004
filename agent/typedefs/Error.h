#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/typedefs/CallStack.h"

namespace kyv::agent {

// An error value: a message, the error it wraps (its cause) and, for the
// error records, a typed payload. A default-made Error is "no error".
// Errors are immutable and cheap to copy; two copies are the same error.
class Error {
public:
    Error() noexcept = default;

    // A new error with this text.
    static Error make(std::string text);
    // A new error with this text that keeps the cause recognisable, for
    // texts where the cause's text is placed by the caller.
    static Error make(std::string text, const Error& cause);
    // A new error that records the calling thread's stack, shown as the
    // "stack_trace" of the error in the log.
    static Error annotated(std::string text);
    // "prefix: cause" with the cause still found by find() and is().
    static Error wrap(std::string_view prefix, const Error& cause);
    // "prefix: cause" as text only: the chain ends here.
    static Error wrapText(std::string_view prefix, const Error& cause);

    // An error carrying a typed record; its text is payload.text().
    template <class T>
    static Error of(T payload, const Error& cause = {})
    {
        std::string text = payload.text();
        return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, std::any(std::move(payload)), nullptr}));
    }

    explicit operator bool() const noexcept { return node_ != nullptr; }

    // The full message; empty for no error.
    const std::string& text() const noexcept;
    // The wrapped error; no error at the end of the chain.
    Error cause() const;
    // True when this error or one it wraps is target (the same error value).
    bool is(const Error& target) const noexcept;
    // The first record of type T along the chain, or nullptr.
    template <class T>
    const T* find() const noexcept
    {
        for (const Node* n = node_.get(); n; n = n->cause.get()) {
            if (const T* p = std::any_cast<T>(&n->payload)) return p;
        }
        return nullptr;
    }
    // The call stack recorded by the first annotated error along the chain.
    std::shared_ptr<const CallStack> stack() const noexcept;

private:
    struct Node {
        std::string text;
        std::shared_ptr<const Node> cause;
        std::any payload;
        std::shared_ptr<const CallStack> stack;
    };
    explicit Error(std::shared_ptr<const Node> node) noexcept : node_(std::move(node)) {}

    std::shared_ptr<const Node> node_;
};

} // namespace kyv::agent
