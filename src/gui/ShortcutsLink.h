#pragma once

#include <QString>
#include <QUrl>

// What a click on a link of the shortcuts page does. The page is the back
// end's, but its links start programs on this machine, so only a plain
// destination reaches ssh or mstsc and only https and mailto links reach the
// default handler.
class ShortcutsLink {
public:
    enum class Kind { ShowMore,
                      Program,
                      Open,
                      Refuse };

    Kind kind = Kind::Refuse;
    QString program; // "ssh" or "mstsc"
    QString parameters; // as the program gets them
    QString logLine; // Debug for a start, Warn for a refusal

    static ShortcutsLink decide(const QUrl& url);
};
