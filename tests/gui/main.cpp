#include <QApplication>

int runEntryTest(int argc, char** argv);
int runLookTest(int argc, char** argv);
int runCardBackTest(int argc, char** argv);
int runConfirmTest(int argc, char** argv);
int runFtuTest(int argc, char** argv);
int runStartupTest(int argc, char** argv);
int runShortcutsLinkTest(int argc, char** argv);

// The suites in one program (KYV_GUI_SUITE picks one); a test function named on the command line runs
// in the suite that has it (QTest refuses names it does not know).
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const auto wanted = [](const char* suite) {
        return qEnvironmentVariableIsEmpty("KYV_GUI_SUITE") || qgetenv("KYV_GUI_SUITE") == suite;
    };
    int failed = 0;
    if (wanted("look"))
        failed += runLookTest(argc, argv);
    if (wanted("entry"))
        failed += runEntryTest(argc, argv);
    if (wanted("cardback"))
        failed += runCardBackTest(argc, argv);
    if (wanted("confirm"))
        failed += runConfirmTest(argc, argv);
    if (wanted("ftu"))
        failed += runFtuTest(argc, argv);
    if (wanted("startup"))
        failed += runStartupTest(argc, argv);
    if (wanted("shortcuts"))
        failed += runShortcutsLinkTest(argc, argv);
    return failed;
}
