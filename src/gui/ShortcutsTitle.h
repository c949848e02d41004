#pragma once

#include <QString>

#include <optional>

// The check that the shortcuts view holds our own page: the text of the first
// "title" element under the document element of its HTML, read as HTML is
// written (empty elements without an end tag, unclosed paragraphs, named
// entities), not as XML.
class ShortcutsTitle {
public:
    static constexpr const char* kExpected = "RealVeltoShortcuts";

    // None when the HTML has no "title" element.
    static std::optional<QString> find(const QString& html);
};
