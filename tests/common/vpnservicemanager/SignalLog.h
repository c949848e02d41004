#pragma once

#include <QList>
#include <QObject>
#include <QSignalSpy>
#include <QStringList>

#include <memory>
#include <vector>

// Every signal an object emits, as "name(arg,...)" texts: grouped by signal
// in meta-object order, each group in emission order.
class SignalLog {
public:
    explicit SignalLog(const QObject* object, QStringList ignored = {});
    QStringList events() const;
    int count(const char* name) const;
    void clear();

private:
    struct Entry {
        QString name;
        std::unique_ptr<QSignalSpy> spy;
    };
    std::vector<Entry> m_spies;
};
