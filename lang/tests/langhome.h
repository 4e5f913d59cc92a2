#pragma once
// A scratch home with its own language folder, started through the program's own start
// sequence (settings store, Global_Language, language file). Shared by the lang tests.

#include "core/globals.h"
#include "core/inistore.h"
#include "core/startup.h"
#include "testing/testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <string>

namespace zelk::testing {

class LangHome : public ::testing::Test {
protected:
    void TearDown() override { FreeGlobalConfig(); }

    // Writes a language file; `name` may lie in a subfolder of the language folder.
    void WriteLang(const QString& name, const std::string& text) {
        const QString path = home_.file("Language/" + name);
        QDir().mkpath(QFileInfo(path).path());
        WriteFile(path, text);
    }
    // Runs the start with `language` as the stored Global_Language.
    void Start(const QString& language, const StartupHooks& hooks = {}) {
        QDir().mkpath(home_.file("Language"));
        WriteFile(home_.file("ZELK.INI"), "[GlobalSet]\nRunMode=Client\nGlobal_Language=" + language.toStdString() + "\n");
        QString error;
        ASSERT_TRUE(PrepareHome(home_.path(), home_.path(), &error)) << error.toStdString();
        ASSERT_EQ(LoadGlobalConfig(hooks, &error), StartResult::Ok) << error.toStdString();
    }
    // A value as stored on disk; `file` is relative to the home.
    QString Stored(const QString& file, const QString& section, const QString& key) const {
        QString v;
        IniStore(home_.file(file)).ReadString(section, key, v);
        return v;
    }

    TempDir home_;
};

}  // namespace zelk::testing
