/*
 * Turns the argument vector into one outcome plus the option values, and builds the usage text.
 * One table, optionTexts, feeds both the parser and usage(), so an option added there is accepted
 * and documented together. The constructor rewrites the spellings, parses, then tests in order for
 * bad options, help, version, stray arguments and a bad log level; the first that applies settles
 * the outcome and returns, leaving the flags at false.
 */
#include "gui/GuiCommandLine.h"

#include "gui/GuiTexts.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

struct OptionText {
    QString name;
    QString valueName;
    QString help;
};

// In the order of the usage text. The crash-test options are accepted so
// that such a command line is valid; they provoke nothing here.
const std::vector<OptionText>& optionTexts()
{
    static const std::vector<OptionText> texts = {
        {kQuitOption, {}, "Quit KYV Connect"},
        {kLogLevelOption, "level", "Set logging level between 1-5 1-Errors only...5-Trace"},
        {"dnsserver", {}, "Set machine to be a dns server so sentrel won't set dns options"},
        {kReplaceOption, {}, "Replace the running instance (don't check for running instance, just run)."},
        {kReconnectOption, {}, "Reconnect if connected or connect if paused"},
        {"stackoverflow", {}, "crash with stack overflow"},
        {"npe", {}, "crash with an NPE"},
        {"illegal", {}, "crash with an illegal address"},
        {"doubleLock", {}, "crash with a double lock"},
        {"div0", {}, "crash with a divide by 0"},
        {"help", {}, "Show this help text"},
        {"version", {}, "Show the version of KYV Connect"},
    };
    return texts;
}

const QString kLogLevelProblem = QStringLiteral("loglevel option needs to be between 1 and 5");

} // namespace

GuiCommandLine::GuiCommandLine(int argc, char** argv)
{
    // The parser reads "--name": "/name" is rewritten, and the usual help
    // spellings of other programs are taken as well.
    QStringList arguments;
    std::vector<std::pair<QString, QString>> written; // parser's spelling, the user's
    for (int i = 0; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        QString parsed = argument;
        // The first argument is the program's path, which may itself start with '/', so rewriting
        // begins at index 1. "/?" has to be tested before the general '/' rule, which would turn
        // it into "--?".
        if (i > 0 && (argument == "-h" || argument == "/?"))
            parsed = "--help";
        else if (i > 0 && argument.startsWith('/'))
            parsed = "--" + argument.mid(1);
        arguments << parsed;
        written.emplace_back(parsed, argument);
    }

    QCommandLineParser parser;
    // Without this mode "-quit" would be read as the four short options q, u, i and t.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const OptionText& text : optionTexts())
        parser.addOption(QCommandLineOption(text.name, text.help, text.valueName));
    if (!parser.parse(arguments)) {
        m_outcome = Outcome::Unusable;
        const QStringList unknown = parser.unknownOptionNames();
        if (unknown.isEmpty()) {
            // The one option with a value was given without one.
            m_problem = kLogLevelProblem;
            return;
        }
        const QString& name = unknown.first();
        // Looks up what the user typed for the name the parser rejected. For "/foo=1" the parser
        // saw "--foo=1" and reports foo; the third test matches it and the message quotes
        // "/foo=1".
        const auto spelled = std::find_if(written.begin() + 1, written.end(), [&name](const auto& argument) {
            return argument.first == "--" + name || argument.first == "-" + name ||
                argument.first.startsWith("--" + name + "=");
        });
        m_problem = QStringLiteral("unknown option '%1'").arg(spelled != written.end() ? spelled->second : name);
        return;
    }
    // Help wins over version, and both win over stray arguments; an unknown option has already
    // ended the matter above.
    if (parser.isSet("help")) {
        m_outcome = Outcome::Help;
        return;
    }
    if (parser.isSet("version")) {
        m_outcome = Outcome::Version;
        return;
    }
    if (!parser.positionalArguments().isEmpty()) {
        m_outcome = Outcome::Unusable;
        m_problem = QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());
        return;
    }
    if (parser.isSet(kLogLevelOption)) {
        bool number = false;
        m_logLevel = parser.value(kLogLevelOption).toInt(&number);
        // Text that is no number converts to 0 and is refused too. The level goes back to 0, so a
        // refused 7 is not left behind in logLevel().
        if (!number || m_logLevel < 1 || m_logLevel > 5) {
            m_outcome = Outcome::Unusable;
            m_problem = kLogLevelProblem;
            m_logLevel = 0;
            return;
        }
    }
    m_quit = parser.isSet(kQuitOption);
    m_dnsServer = parser.isSet("dnsserver");
    m_replace = parser.isSet(kReplaceOption);
    m_reconnect = parser.isSet(kReconnectOption);
}

QString GuiCommandLine::usage()
{
    const auto written = [](const OptionText& text) {
        return "/" + text.name + (text.valueName.isEmpty() ? QString() : " <" + text.valueName + ">");
    };
    int width = 0;
    for (const OptionText& text : optionTexts())
        width = std::max(width, static_cast<int>(written(text).size()));
    QString usage = "Usage: kyvconnect.exe [options]\n\nOptions:\n";
    // Pads to the longest spelling plus two blanks, so the help texts start in one column.
    for (const OptionText& text : optionTexts())
        usage += "  " + written(text).leftJustified(width + 2) + text.help + "\n";
    return usage;
}
