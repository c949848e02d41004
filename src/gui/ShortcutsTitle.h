#pragma once

#include <QString>

#include <optional>

// The check that the shortcuts view holds our own page: the text of the first
// "title" element under the document element of its HTML, read as XML.
class ShortcutsTitle {
public:
    static constexpr const char* kExpected = "RealVeltoShortcuts";

    // None when the HTML is not well-formed XML or has no "title" element.
    static std::optional<QString> find(const QString& html);
};
