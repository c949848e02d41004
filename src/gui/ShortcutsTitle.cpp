#include "gui/ShortcutsTitle.h"

#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>

std::optional<QString> ShortcutsTitle::find(const QString& html)
{
    QDomDocument document;
    if (!document.setContent(html))
        return std::nullopt;
    const QDomNodeList titles = document.documentElement().elementsByTagName("title");
    if (titles.isEmpty())
        return std::nullopt;
    return titles.at(0).toElement().text();
}
