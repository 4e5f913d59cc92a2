/*
 * Checks message formatting, charset names, the loading of ini language files, and the lookups
 * that write missing texts back into them. The fixture tests point GAppPath at a scratch folder,
 * write an ini file there, load it with LoadLanguage, and then compare the returned texts with
 * what a separate IniStore reads from disk. The loaded language and the font settings in
 * GLangGlobal are process-wide, so a fixture test must not leave them pointing at its own folder.
 * The formatting and charset tests need no language, and the last test reads the shipped ini files
 * from the source tree.
 */
#include "core/globals.h"
#include "core/inistore.h"
#include "core/language.h"
#include "core/msgtext.h"
#include "testing/testsupport.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QSet>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zelk;
using zelk::testing::ReadFile;
using zelk::testing::TempDir;
using zelk::testing::WaitUntil;
using zelk::testing::WriteFile;

namespace {

// A home whose Language folder is a scratch folder.
class LanguageHome : public ::testing::Test {
protected:
    // The old paths are saved before they are overwritten. GAppPath keeps a trailing slash because
    // the Language folder name is appended to it. The folder has to exist before WriteLang is
    // used.
    void SetUp() override {
        savedAppPath_ = GAppPath;
        savedShipped_ = GShippedPath;
        GAppPath = home_.path() + "/";
        GShippedPath.clear();
        QDir().mkpath(LangDir());
    }
    // The language is freed while the paths still name the scratch folder; home_ itself goes away
    // only after TearDown, when the fixture is destroyed.
    void TearDown() override {
        FreeLanguage();
        GAppPath = savedAppPath_;
        GShippedPath = savedShipped_;
    }
    QString LangDir() const { return home_.path() + "/Language/"; }
    QString Lang(const QString& name) const { return LangDir() + name; }
    void WriteLang(const QString& name, const std::string& text) { WriteFile(Lang(name), text); }
    // Opens the file anew, so the result shows what is on disk and not what the loaded language
    // holds in memory. A missing key and an empty value both come back as an empty string.
    QString Stored(const QString& name, const QString& section, const QString& key) const {
        QString v;
        IniStore(Lang(name)).ReadString(section, key, v);
        return v;
    }

    TempDir home_;
    QString savedAppPath_, savedShipped_;
};

// Runs `body` without root's rights: in a child process when root, else right here.
int RunUnprivileged(const std::function<int()>& body) {
    // Root passes permission checks that stop other users, so a read-only file would prove nothing
    // there. In a child, changes to globals and failed expectations do not reach the parent, so a
    // body reports only through its return code.
    return ::geteuid() != 0 ? body() : zelk::testing::RunInChild(true, body);
}

}  // namespace

// An explicit index also moves the position for later plain placeholders: "%1:s %0:s %s" takes b,
// then a, then continues after index 0 and takes b again. Precision pads numbers with zeros (7 as
// "%.3d" gives 007) but cuts strings, and %u shows -1 as 32 bits, 4294967295.
TEST(FormatMsg, Cases) {
    struct Case {
        const char* templ;
        QVariantList args;
        const char* expected;
    } cases[] = {
        {"Port %s is not open", {"COM5"}, "Port COM5 is not open"},
        {"Program%d=%s", {3, "/opt/a b/x"}, "Program3=/opt/a b/x"},
        {"%d devices", {-12}, "-12 devices"},
        {"100%% done", {}, "100% done"},
        {"%s and %s", {"one"}, "one and %s"},            // a missing argument leaves the placeholder
        {"%s", {"a", "b"}, "a"},
        {"%1:s %0:s %s", {"a", "b"}, "b a b"},
        {"[%-5s][%5s]", {"ab", "cd"}, "[ab   ][   cd]"},
        {"%.3d|%x|%u", {7, 255, -1}, "007|FF|4294967295"},
        {"%.2s", {"abcdef"}, "ab"},
        {"%d", {"not a number"}, "not a number"},
        {"50% off %q %", {"x"}, "50% off %q %"},         // not placeholders: kept as written
        {"%S", {"upper"}, "upper"},
        {"%s", {"%d and %s"}, "%d and %s"},              // an argument is not read again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        EXPECT_EQ(FormatMsg(QString::fromUtf8(c.templ), c.args), QString::fromUtf8(c.expected));
    }
}

// A translation with huge widths cannot turn a message into megabytes: each field is bounded.
TEST(FormatMsg, HugeWidthsAndPrecisionsAreBounded) {
    // Index 1 is the number 7, which the "%1:" template picks; plain and "%0:" templates take the
    // string.
    const QVariantList args = {"COM5", 7};
    struct Case {
        QString templ;
        // Expected length of the whole result. The limit holds per field, so the trailing "|" adds
        // one and a hundred fields give a hundred times the limit. A width of 1024 still has to
        // come through in full.
        qsizetype size;
    } cases[] = {
        {"%999999s", kMsgFieldLimit},
        {"%-999999s|", kMsgFieldLimit + 1},
        {"%1:.999999d", kMsgFieldLimit},
        {QString("%0:999999s").repeated(100), 100 * qsizetype(kMsgFieldLimit)},
        {"%1024s", 1024},
    };
    for (const auto& c : cases) {
        // The repeated template is 1000 characters long, so only its start goes into the trace.
        SCOPED_TRACE(c.templ.left(40).toStdString());
        EXPECT_EQ(FormatMsg(c.templ, args).size(), c.size);
    }
    // The bound takes away leading zeros, not digits: the text still ends in a zero followed by
    // the 7.
    EXPECT_EQ(FormatMsg("%1:.999999d", args).right(2), "07") << "the value itself is kept";
}

// The signature is the type letter of each placeholder in order, in lower case and without width
// or precision. "%%" and a stray percent sign add nothing, so "100%% of %-3S" gives just "s".
TEST(FormatMsg, PlaceholderSignature) {
    EXPECT_EQ(PlaceholderSignature("Program%d=%s"), "ds");
    EXPECT_EQ(PlaceholderSignature("100%% of %-3S"), "s");
    EXPECT_EQ(PlaceholderSignature("no placeholders, 50% off"), "");
    EXPECT_EQ(PlaceholderSignature("%x%u%.2d"), "xud");
}

// Names match exactly, including case and spaces. Anything else, even the empty name, falls back
// to 1, the same value as DEFAULT_CHARSET.
TEST(CharsetFromName, ExactNames) {
    struct Case {
        const char* name;
        int charset;
    } cases[] = {
        {"GB2312_CHARSET", 134}, {"CHINESEBIG5_CHARSET", 136}, {"ANSI_CHARSET", 0},
        {"DEFAULT_CHARSET", 1},  {"gb2312_charset", 1},        {"", 1},
        {" GB2312_CHARSET", 1},  {"OEM_CHARSET", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(CharsetFromName(c.name), c.charset) << c.name;
}

TEST_F(LanguageHome, LoadReadsGlobalFontKeysAndWritesMissingOnesBack) {
    WriteLang("Test.ini", "[Language_Global]\nINFO=Test\nFontName=Mono\nAdjFontSize=2\nFontCharset=GB2312_CHARSET\n");
    ASSERT_TRUE(LoadLanguage("Test.ini"));
    EXPECT_TRUE(LanguageLoaded());
    EXPECT_EQ(GLangGlobal.FontName, "Mono");
    EXPECT_EQ(GLangGlobal.AdjFontSize, 2);
    EXPECT_EQ(GLangGlobal.FontCharset, 134);

    // Each row holds the lines under the section header and the values expected after defaults are
    // applied. An AdjFontSize of -1 counts as unset and becomes 0, while -2 is a real adjustment
    // and stays; text that is not a number also gives 0.
    struct Case {
        std::string globals;
        const char* font;
        int adj;
        int charset;
    } cases[] = {
        {"", "System", 0, 1},
        {"FontName=\nAdjFontSize=-1\nFontCharset=\n", "System", 0, 1},
        {"AdjFontSize=abc\nFontCharset=CHINESEBIG5_CHARSET\n", "System", 0, 136},
        {"AdjFontSize=-2\nFontCharset=gb2312_charset\n", "System", -2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.globals);
        // The same file name is rewritten for each row, so every load has to read the file again
        // and not reuse earlier values.
        WriteLang("Case.ini", "[Language_Global]\n" + c.globals);
        ASSERT_TRUE(LoadLanguage("Case.ini"));
        EXPECT_EQ(GLangGlobal.FontName, c.font);
        EXPECT_EQ(GLangGlobal.AdjFontSize, c.adj);
        EXPECT_EQ(GLangGlobal.FontCharset, c.charset);
        EXPECT_EQ(Stored("Case.ini", "Language_Global", "FontName"), c.font);
        // Only the presence of a value is checked here, because rows differ in whether the key was
        // missing, empty or already filled.
        EXPECT_FALSE(Stored("Case.ini", "Language_Global", "AdjFontSize").isEmpty());
        EXPECT_FALSE(Stored("Case.ini", "Language_Global", "FontCharset").isEmpty());
    }
}

TEST_F(LanguageHome, NamesThatAreNotALoadableFileLeaveNoLanguage) {
    WriteLang("Good.ini", "[message_string]\nmsg_a=A\n");
    QDir().mkpath(Lang("Folder.ini"));
    QDir().mkpath(Lang("sub"));
    // This file and Outside.ini exist and hold valid text, so a refusal comes from the name
    // reaching outside the Language folder itself, not from a missing file.
    WriteLang("sub/Inner.ini", "[message_string]\nmsg_a=A\n");
    WriteFile(home_.file("Outside.ini"), "[message_string]\nmsg_a=A\n");
    const char* names[] = {"", "Missing.ini", "Folder.ini", "sub/Inner.ini", "../Outside.ini", "..", ".",
                           "Good.ini\n", "/etc/passwd"};
    for (const char* n : names) {
        SCOPED_TRACE(n);
        // A good language is loaded before each bad name, which shows that a failed load also
        // drops the previous language instead of leaving it active.
        ASSERT_TRUE(LoadLanguage("Good.ini"));
        EXPECT_FALSE(LoadLanguage(QString::fromUtf8(n)));
        EXPECT_FALSE(LanguageLoaded());
        // With no language the answer is an empty string for known and unknown keys alike; the
        // ",Untranslated" placeholder appears only while a language is loaded.
        EXPECT_EQ(GetMsgText("msg_a"), "");
        EXPECT_EQ(GetMsgText("msg_missing"), "");
    }
    EXPECT_EQ(ReadFile(home_.file("Outside.ini")), "[message_string]\nmsg_a=A\n");
}

TEST_F(LanguageHome, GetMsgTextWritesPlaceholdersBackOnce) {
    WriteLang("T.ini", "; kept comment\n[message_string]\nmsg_here=Here\nmsg_empty=\n\n[about]\nline one\n");
    ASSERT_TRUE(LoadLanguage("T.ini"));
    EXPECT_EQ(GetMsgText("msg_here"), "Here");
    // Message keys are looked up without regard to case.
    EXPECT_EQ(GetMsgText("MSG_HERE"), "Here");
    EXPECT_EQ(GetMsgText("msg_empty"), "msg_empty,Untranslated");
    EXPECT_EQ(GetMsgText("msg_connect"), "msg_connect,Untranslated");
    // The second request must find the placeholder stored by the first; the key list below would
    // show a duplicate entry.
    EXPECT_EQ(GetMsgText("msg_connect"), "msg_connect,Untranslated");

    // Written at once, beside what was there, and read the same after a reload.
    EXPECT_EQ(Stored("T.ini", "message_string", "msg_empty"), "msg_empty,Untranslated");
    EXPECT_EQ(Stored("T.ini", "message_string", "msg_connect"), "msg_connect,Untranslated");
    // The empty key is filled in where it stood, and the new key is added at the end of its
    // section.
    EXPECT_EQ(IniStore(Lang("T.ini")).SectionKeys("message_string"),
              QStringList({"msg_here", "msg_empty", "msg_connect"}));
    const std::string text = ReadFile(Lang("T.ini"));
    EXPECT_NE(text.find("; kept comment\n"), std::string::npos);
    // The about section holds a plain line without an equals sign, which must survive the rewrite
    // of the file.
    EXPECT_EQ(LangSectionLines("about"), QStringList({"line one"}));
}

TEST_F(LanguageHome, KeysThatWouldBreakTheFileAreNotWritten) {
    WriteLang("T.ini", "[message_string]\nmsg_a=A\n");
    ASSERT_TRUE(LoadLanguage("T.ini"));
    const std::string before = ReadFile(Lang("T.ini"));
    // Written as "key=value", these would read back as something else: "a=b" would split at its
    // first equals sign, "[evil]" resembles a section header, and a line break would make two
    // lines.
    const char* keys[] = {"", "a=b", "[evil]", "; note", "# note", "line\nbreak", " padded"};
    for (const char* k : keys) {
        SCOPED_TRACE(k);
        // The caller still gets the placeholder; only the write to disk is skipped.
        EXPECT_EQ(GetMsgText(QString::fromUtf8(k)), QString::fromUtf8(k) + ",Untranslated");
    }
    EXPECT_EQ(ReadFile(Lang("T.ini")), before);
}

TEST_F(LanguageHome, ConcurrentMissingKeysLeaveOneWellFormedFile) {
    WriteLang("T.ini", "[Language_Global]\nINFO=T\n\n[message_string]\nmsg_present=P\n");
    ASSERT_TRUE(LoadLanguage("T.ini"));
    constexpr int kThreads = 6, kKeys = 40;
    std::vector<std::thread> threads;
    // Workers only count mismatches, and the main thread checks the total once all of them have
    // been joined.
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kKeys; ++i) {
                // Half the keys are shared by every thread, half are this thread's own.
                const QString key = (i % 2) ? QString("msg_shared%1").arg(i) : QString("msg_t%1_%2").arg(t).arg(i);
                if (GetMsgText(key) != key + ",Untranslated") ++wrong;
                if (GetMsgText("msg_present") != "P") ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);

    // Read from disk through a new store, so entries lost or torn by competing writes would show
    // up here.
    IniStore reread(Lang("T.ini"));
    QStringList expected{"msg_present"};
    const QStringList keys = reread.SectionKeys("message_string");
    // With 6 threads and 40 keys, the 20 even numbers give 6 * 20 = 120 private keys, the 20 odd
    // ones are shared, and msg_present adds one: 141 in all.
    EXPECT_EQ(keys.size(), 1 + kThreads * kKeys / 2 + kKeys / 2);
    // The set drops repeats, so equal sizes mean that no shared key was written twice.
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()).size(), keys.size());
    for (const QString& k : keys) {
        QString v;
        reread.ReadString("message_string", k, v);
        EXPECT_EQ(v, k == "msg_present" ? QString("P") : k + ",Untranslated");
    }
    EXPECT_EQ(reread.SectionNames(), QStringList({"Language_Global", "message_string"}));
}

TEST_F(LanguageHome, ReadOnlyFileKeepsPlaceholdersInMemoryOnly) {
    WriteLang("T.ini", "[message_string]\nmsg_a=A\n");
    chmod(QFile::encodeName(Lang("T.ini")).constData(), 0444);
    // The folder is closed to writing too, since a file can be replaced by renaming a new one over
    // it, which needs rights on the folder and not on the file.
    chmod(QFile::encodeName(LangDir()).constData(), 0555);
    // An unprivileged child has to pass through home_ to reach the Language folder.
    chmod(QFile::encodeName(home_.path()).constData(), 0755);
    const std::string before = ReadFile(Lang("T.ini"));
    // Each step has its own return code, so a failing rc names the step that went wrong.
    const int rc = RunUnprivileged([&] {
        if (!LoadLanguage("T.ini")) return 1;
        if (GetMsgText("msg_a") != "A") return 2;
        if (GetMsgText("msg_new") != "msg_new,Untranslated") return 3;
        if (GetMsgText("msg_new") != "msg_new,Untranslated") return 4;
        // The file has no global section, so the defaults must apply in memory even though they
        // cannot be stored.
        if (GLangGlobal.FontName != "System" || GLangGlobal.FontCharset != 1) return 5;
        return 0;
    });
    // Write permission comes back so that the scratch folder can be emptied afterwards.
    chmod(QFile::encodeName(LangDir()).constData(), 0755);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(Lang("T.ini")), before);
}

TEST_F(LanguageHome, UnreadableFileIsNotLoadedNorReplaced) {
    WriteLang("T.ini", "[message_string]\nmsg_a=A\n");
    // Write-only: the file can be overwritten but not read. With both folders open to everyone as
    // well, nothing but the loader's own behaviour keeps the contents from being replaced.
    chmod(QFile::encodeName(Lang("T.ini")).constData(), 0200);
    chmod(QFile::encodeName(home_.path()).constData(), 0777);
    chmod(QFile::encodeName(LangDir()).constData(), 0777);
    const int rc = RunUnprivileged([&] {
        if (LoadLanguage("T.ini")) return 1;
        if (!GetMsgText("msg_x").isEmpty()) return 2;
        return 0;
    });
    // Made readable again before the comparison, which would otherwise fail for a user other than
    // root.
    chmod(QFile::encodeName(Lang("T.ini")).constData(), 0644);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(Lang("T.ini")), "[message_string]\nmsg_a=A\n");
}

TEST_F(LanguageHome, ReadLangInfoAndTheFontRule) {
    WriteLang("T.ini",
              "[Language_Global]\nFontName=Global Sans\nAdjFontSize=2\nFontCharset=GB2312_CHARSET\n\n"
              "[musterw]\nLabel1.Caption=Found\nLabel1.Hint=Devices found\nLabel1.FontName=Mono\n"
              "Label1.FontSize=12\nLabel2.Caption=\nLabel2.FontSize=-1\nLabel3.FontSize=x\n");
    ASSERT_TRUE(LoadLanguage("T.ini"));
    QObject form;
    // The object name selects the ini section, here [musterw], and the component name forms the
    // key prefix.
    form.setObjectName("musterw");

    // The two flags ask for the caption and the hint, in that order.
    TZELKLangInfo l1 = ReadLangInfo({&form, nullptr, "Label1", true, true});
    EXPECT_EQ(l1.Caption, "Found");
    EXPECT_EQ(l1.Hint, "Devices found");
    EXPECT_EQ(l1.FontName, "Mono");
    EXPECT_EQ(l1.FontSize, 12);
    // The control's own name and size win, so neither the base size 9 nor the global adjustment
    // counts; the charset still comes from the global section.
    const TLangFont f1 = LangFontFor(l1, 9);
    EXPECT_EQ(f1.Name, "Mono");
    EXPECT_EQ(f1.Size, 12);
    EXPECT_EQ(f1.Charset, 134);

    TZELKLangInfo l2 = ReadLangInfo({&form, nullptr, "Label2", true, false});
    EXPECT_EQ(l2.Caption, "Label2.Caption,Untranslated");
    EXPECT_EQ(l2.Hint, "");
    EXPECT_EQ(l2.FontName, "");
    EXPECT_EQ(l2.FontSize, 0);
    // A stored size of -1 reads as 0, meaning none of its own, so the size is the base plus the
    // global adjustment: 9 + 2 = 11. The font name falls back to the global one in the same way.
    const TLangFont f2 = LangFontFor(l2, 9);
    EXPECT_EQ(f2.Name, "Global Sans");
    EXPECT_EQ(f2.Size, 11);

    EXPECT_EQ(ReadLangInfo({&form, nullptr, "Label3", false, false}).FontSize, 0);
    EXPECT_EQ(ReadLangInfo({&form, nullptr, "Label3", false, false}).Caption, "");

    // Captions and hints asked for are written back; font keys and things not asked for are not.
    EXPECT_EQ(Stored("T.ini", "musterw", "Label2.Caption"), "Label2.Caption,Untranslated");
    EXPECT_EQ(Stored("T.ini", "musterw", "Label2.Hint"), "");
    EXPECT_EQ(Stored("T.ini", "musterw", "Label2.FontName"), "");
    EXPECT_EQ(Stored("T.ini", "musterw", "Label3.Caption"), "");

    // No form, or a form without a name: nothing read, nothing written.
    QObject unnamed;
    const std::string before = ReadFile(Lang("T.ini"));
    EXPECT_EQ(ReadLangInfo({nullptr, nullptr, "Label9", true, true}).Caption, "");
    EXPECT_EQ(ReadLangInfo({&unnamed, nullptr, "Label9", true, true}).Caption, "");
    EXPECT_EQ(ReadFile(Lang("T.ini")), before);
}

// No language is loaded here, so the lookups must return empty results and also create no file in
// the Language folder.
TEST_F(LanguageHome, WithoutLanguageEverythingIsEmpty) {
    EXPECT_FALSE(LanguageLoaded());
    EXPECT_EQ(GetMsgText("msg_connect"), "");
    EXPECT_TRUE(LangSectionLines("about").isEmpty());
    QObject form;
    form.setObjectName("zelkw");
    const TZELKLangInfo info = ReadLangInfo({&form, nullptr, "Label1", true, true});
    EXPECT_EQ(info.Caption, "");
    EXPECT_EQ(info.Hint, "");
    EXPECT_EQ(QDir(LangDir()).entryList(QDir::Files), QStringList());
}

// The shipped files: every key the program looks up, with the placeholders its use needs.
TEST(ShippedLanguageFiles, CoverEveryMessageKey) {
    const QString dir = QString(ZELK_SOURCE_DIR) + "/data/Language/";
    QSet<QString> known;
    // Keys are folded to lower case because lookups ignore case; the check for unknown keys below
    // folds them likewise.
    for (const auto& k : MessageKeyTable()) known.insert(QString(k.key).toLower());
    for (const char* file : {"English.ini", "Chinese.ini"}) {
        SCOPED_TRACE(file);
        const QByteArray raw = QByteArray::fromStdString(ReadFile(dir + file));
        ASSERT_FALSE(raw.isEmpty());
        // Bytes that are not valid UTF-8 decode to replacement characters, so encoding the text
        // again would not give the same bytes.
        EXPECT_EQ(QString::fromUtf8(raw).toUtf8(), raw) << "not UTF-8";
        IniStore lang(dir + file);
        QString v;
        for (const char* g : {"INFO", "FontName", "AdjFontSize", "FontCharset"}) {
            EXPECT_TRUE(lang.ReadString("Language_Global", g, v) && !v.isEmpty()) << g;
        }
        EXPECT_TRUE(raw.contains("\n[about]\n")) << "no about text";
        for (const auto& k : MessageKeyTable()) {
            SCOPED_TRACE(k.key);
            ASSERT_TRUE(lang.ReadString("message_string", k.key, v) && !v.isEmpty());
            EXPECT_FALSE(v.contains("Untranslated"));
            // A translation may change wording and widths, but its placeholders must keep the
            // types and order that the calling code supplies.
            EXPECT_EQ(PlaceholderSignature(v), QString(k.args));
        }
        // Nothing misspelt: every key in the file is one the program asks for.
        for (const QString& key : lang.SectionKeys("message_string")) EXPECT_TRUE(known.contains(key.toLower())) << key.toStdString();

        // fmt_bindappitem makes "key=path" lines with a key of its own per entry.
        ASSERT_TRUE(lang.ReadString("message_string", "fmt_bindappitem", v));
        QSet<QString> keys;
        // The path has a space and an equals sign of its own, so the check at the first "=" also
        // proves that the key part contains none.
        const QString path = "/opt/my tools/run=now.sh";
        for (int i = 0; i < 120; ++i) {
            const QString line = FormatMsg(v, {i, path});
            const int eq = line.indexOf('=');
            ASSERT_GT(eq, 0) << line.toStdString();
            EXPECT_EQ(line.mid(eq + 1), path);
            // A key with outer spaces might not read back under the same name.
            EXPECT_EQ(line.left(eq).trimmed(), line.left(eq));
            // Compared in lower case, so two entries whose keys differ only by case would count as
            // one and fail the total.
            keys.insert(line.left(eq).toLower());
        }
        EXPECT_EQ(keys.size(), 120);
    }
}
