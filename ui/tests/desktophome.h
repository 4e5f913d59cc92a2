#pragma once
// A scratch home started through the program's own start sequence with the shipped language
// files, for tests of the windows. Real virtual ports live in the home's "ports" folder.

#include "core/globals.h"
#include "core/inistore.h"
#include "core/language.h"
#include "core/msgbox.h"
#include "core/startup.h"
#include "mapping/tests/fakes.h"
#include "testing/testsupport.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace zelk::testing {

using RecordingBoxes = zelk::fake::RecordingSink;

class DesktopHome : public ::testing::Test {
protected:
    ~DesktopHome() override {
        FreeGlobalConfig();
        SetMsgBoxSink(nullptr);
    }

    // Starts with `ini` (a [GlobalSet] section is completed with the home's port folder and
    // the language) and the shipped language file `language`, asking through `hooks`.
    void Start(const std::string& ini, const QString& language = QStringLiteral("English.ini"),
               const StartupHooks& hooks = {}) {
        QDir().mkpath(home.file("Language"));
        QDir().mkpath(home.file("ports"));
        for (const char* f : {"English.ini", "Chinese.ini"})
            QFile::copy(QStringLiteral(ZELK_SOURCE_DIR "/data/Language/") + f, home.file(QStringLiteral("Language/") + f));
        for (const char* f : {"English.ini", "Chinese.ini"})
            QFile(home.file(QStringLiteral("Language/") + f)).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        // The test's own GlobalSet keys come first: the first of two equal keys counts.
        const size_t sections = std::min(ini.find('['), ini.size());
        WriteFile(home.file("ZELK.INI"), "[GlobalSet]\n" + ini.substr(0, sections) +
                                             "VSPDir=" + home.file("ports").toStdString() +
                                             "\nGlobal_Language=" + language.toStdString() +
                                             "\nStart_restvsp=0\nGUIUpdateInterval=0\n" + ini.substr(sections));
        boxes = std::make_shared<RecordingBoxes>();
        SetMsgBoxSink(boxes);
        QString error;
        ASSERT_TRUE(PrepareHome(home.path(), home.path(), &error)) << error.toStdString();
        ASSERT_EQ(LoadGlobalConfig(hooks, &error), StartResult::Ok) << error.toStdString();
    }
    QString Port(const QString& name) const { return home.file("ports/" + name); }
    std::string LanguageFileText(const QString& name) const { return ReadFile(home.file("Language/" + name)); }

    TempDir home;
    std::shared_ptr<RecordingBoxes> boxes;
};

}  // namespace zelk::testing
