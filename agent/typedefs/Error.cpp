/*
 * Builds errors as immutable chains of shared nodes and searches them. Each new error allocates
 * one node that points to its cause's chain without copying it; is() and stack() follow those
 * pointers from the outermost node inwards.
 */
#include "agent/typedefs/Error.h"

namespace kyv::agent {

namespace {
// text() returns a reference, so the no-error case needs a string that outlives the call.
const std::string kEmpty;

std::string joined(std::string_view prefix, const Error& cause)
{
    std::string text(prefix);
    text += ": ";
    // Wrapping no error still gives an error: prefix "open" reads "open: <nil>".
    text += cause ? cause.text() : std::string("<nil>");
    return text;
}
} // namespace

Error Error::make(std::string text)
{
    return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}, nullptr}));
}

Error Error::make(std::string text, const Error& cause)
{
    return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, {}, nullptr}));
}

Error Error::annotated(std::string text)
{
    auto stack = std::make_shared<const CallStack>(CallStack::capture(1));
    return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}, std::move(stack)}));
}

Error Error::wrap(std::string_view prefix, const Error& cause)
{
    return make(joined(prefix, cause), cause);
}

Error Error::wrapText(std::string_view prefix, const Error& cause)
{
    return make(joined(prefix, cause));
}

const std::string& Error::text() const noexcept
{
    return node_ ? node_->text : kEmpty;
}

Error Error::cause() const
{
    return node_ ? Error(node_->cause) : Error();
}

bool Error::is(const Error& target) const noexcept
{
    // No error matches only no error. Beyond that, nodes compare by address, so separately made
    // errors with equal text differ.
    if (!target.node_) return !node_;
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
        if (n == target.node_.get()) return true;
    }
    return false;
}

std::shared_ptr<const CallStack> Error::stack() const noexcept
{
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
        if (n->stack) return n->stack;
    }
    return nullptr;
}

} // namespace kyv::agent
