/*
 * Captures what a test logs on both console streams and hands it over once, runs the kyvsim tool,
 * and seeds registry values through the 64-bit view.
 */
#include "SettingsFixture.h"

#include "support/KyvsimRun.h"

void SettingsTest::startCapture()
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    m_capturing = true;
}

std::string SettingsTest::capturedLog()
{
    // TearDown calls this too, so without an open capture it must do nothing.
    if (!m_capturing)
        return {};
    m_capturing = false;
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
}

int SettingsTest::kyvsim(const std::vector<std::string>& args, std::string* out)
{
    int status = -1;
    std::string text = runKyvsim(args, &status);
    if (out)
        *out = text;
    return status;
}

void SettingsTest::put(const std::string& name, const Registry::Value& value, const char* key)
{
    ASSERT_EQ(Registry::setValue(key, name, Registry::View::Native64, value), Win32Error::kSuccess) << name;
}
