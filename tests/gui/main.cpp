#include <QApplication>

int runEntryTest(int argc, char** argv);
int runLookTest(int argc, char** argv);

// Both suites in one program; a test function named on the command line runs
// in the suite that has it (QTest refuses names it does not know).
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const bool look = qEnvironmentVariableIsEmpty("KYV_GUI_SUITE") || qgetenv("KYV_GUI_SUITE") == "look";
    const bool entry = qEnvironmentVariableIsEmpty("KYV_GUI_SUITE") || qgetenv("KYV_GUI_SUITE") == "entry";
    int failed = 0;
    if (look)
        failed += runLookTest(argc, argv);
    if (entry)
        failed += runEntryTest(argc, argv);
    return failed;
}
