#include "gui/ShortcutsTitle.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <memory>

namespace {

struct DocumentFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

// Document order: an element's own children before its next sibling.
const xmlNode* firstTitle(const xmlNode* node)
{
    for (; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && xmlStrcasecmp(node->name, BAD_CAST "title") == 0)
            return node;
        if (const xmlNode* found = firstTitle(node->children))
            return found;
    }
    return nullptr;
}

} // namespace

std::optional<QString> ShortcutsTitle::find(const QString& html)
{
    const QByteArray bytes = html.toUtf8();
    if (bytes.isEmpty())
        return std::nullopt;
    // The text is already decoded: a charset the page declares must not
    // decode it a second time. Nothing is fetched.
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
        HTML_PARSE_IGNORE_ENC;
    const std::unique_ptr<xmlDoc, DocumentFree> document(htmlReadMemory(bytes.constData(), bytes.size(), nullptr, "UTF-8", options));
    if (!document)
        return std::nullopt;
    const xmlNode* root = xmlDocGetRootElement(document.get());
    const xmlNode* title = root ? firstTitle(root->children) : nullptr;
    if (!title)
        return std::nullopt;
    xmlChar* text = xmlNodeGetContent(title);
    const QString result = QString::fromUtf8(reinterpret_cast<const char*>(text));
    xmlFree(text);
    return result;
}
