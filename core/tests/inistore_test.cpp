/*
 * Checks the settings store against real files in scratch folders: lookup, editing, and writing
 * back. Most tests write a file, load it into a store, change it in memory, and call Flush before
 * comparing the bytes on disk. The recurring rule is that lines nobody changed keep their text,
 * order and line ends. The later tests cover refused names, failed writes, restoring an earlier
 * text, and use from several threads.
 */
#include "core/inistore.h"
#include "testing/testsupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace zelk;
using zelk::testing::ReadFile;
using zelk::testing::TempDir;
using zelk::testing::WriteFile;

// Both duplicates are present on purpose: 700 stands first and wins over 900, and X is out of
// reach because only the first section of that name is searched.
TEST(IniStore, LookupIgnoresCaseAndFirstDuplicateWins) {
    TempDir d;
    WriteFile(d.file("a.ini"), "[GlobalSet]\nNetworkTimeout=700\nnetworktimeout=900\n[globalset]\nX=1\n");
    IniStore s(d.file("a.ini"));
    QString v;
    ASSERT_TRUE(s.ReadString("globalSET", "networktimeout", v));
    EXPECT_EQ(v, "700");
    EXPECT_FALSE(s.ReadString("GlobalSet", "X", v)) << "a second section of the same name is not merged";
    EXPECT_FALSE(s.ReadString("Missing", "a", v));
}

// A line is split at its first equals sign, so "B==x" has the value "=x". Blanks around the sign
// go, but quotes and semicolons belong to the value.
TEST(IniStore, ValuesKeepQuotesAndSemicolons) {
    TempDir d;
    WriteFile(d.file("a.ini"), "[S]\nA = \"quoted\" ;not a comment\nB==x\n");
    IniStore s(d.file("a.ini"));
    QString v;
    ASSERT_TRUE(s.ReadString("S", "A", v));
    EXPECT_EQ(v, "\"quoted\" ;not a comment");
    ASSERT_TRUE(s.ReadString("S", "B", v));
    EXPECT_EQ(v, "=x");
}

// The byte order mark must not become part of the first line, or section S would not be found.
// After the write the mark is still there, and the added line ends in CRLF like the others.
TEST(IniStore, BomAndCrlfAreAccepted) {
    TempDir d;
    WriteFile(d.file("a.ini"), "\xEF\xBB\xBF[S]\r\nKey=V\xC3\xA4lue\r\n");
    IniStore s(d.file("a.ini"));
    QString v;
    ASSERT_TRUE(s.ReadString("S", "Key", v));
    EXPECT_EQ(v, QString::fromUtf8("V\xC3\xA4lue"));
    s.WriteString("S", "New", "1");
    ASSERT_TRUE(s.Flush());
    EXPECT_EQ(ReadFile(d.file("a.ini")), "\xEF\xBB\xBF[S]\r\nKey=V\xC3\xA4lue\r\nNew=1\r\n");
}

TEST(IniStore, RewriteKeepsUnknownLinesCommentsAndOrder) {
    TempDir d;
    const std::string original =
        "; leading comment\n"
        "garbage line without equals\n"
        "[VSP]\n"
        "  COM5 = 192.168.1.1:6020;Active;Client   \n"
        "# hash comment\n"
        "COM6=x\n"
        "\n"
        "[GlobalSet]\n"
        "RunMode=Client\n"
        "\n";
    WriteFile(d.file("a.ini"), original);
    IniStore s(d.file("a.ini"));
    // The new key goes after the last content line of its section, before the blank line that
    // separates it from the next one.
    s.WriteString("GlobalSet", "STNWait", "10");
    // The key is found whatever its case, and the file's own spelling COM6 stays; only the value
    // changes.
    s.WriteString("vsp", "com6", "y");
    s.WriteString("New", "K", "V");
    ASSERT_TRUE(s.Flush());
    EXPECT_EQ(ReadFile(d.file("a.ini")),
              "; leading comment\n"
              "garbage line without equals\n"
              "[VSP]\n"
              "  COM5 = 192.168.1.1:6020;Active;Client   \n"
              "# hash comment\n"
              "COM6=y\n"
              "\n"
              "[GlobalSet]\n"
              "RunMode=Client\n"
              "STNWait=10\n"
              "\n"
              "[New]\n"
              "K=V\n");
}

// Deleting reports whether the key was there, so the second call gives false. Erasing a section
// takes its header line along with its keys.
TEST(IniStore, DeleteEraseAndSectionLines) {
    TempDir d;
    WriteFile(d.file("a.ini"), "[A]\nx=1\ny=2\n[B]\nz=3\n");
    IniStore s(d.file("a.ini"));
    EXPECT_EQ(s.SectionLines("a"), QStringList({"x=1", "y=2"}));
    EXPECT_TRUE(s.DeleteKey("A", "X"));
    EXPECT_FALSE(s.DeleteKey("A", "X"));
    s.EraseSection("b");
    EXPECT_FALSE(s.HasSection("B"));
    // A line break inside a value would split the entry in two when read back, so it is written as
    // a blank.
    s.WriteString("A", "line", "with\nbreak");
    ASSERT_TRUE(s.Flush());
    EXPECT_EQ(ReadFile(d.file("a.ini")), "[A]\ny=2\nline=with break\n");
}

// Line numbers count from the section header, with 1 for the line below it. Comments and blank
// lines are left out but still counted, which is why the last entry has number 6. Lines without a
// name or an equals sign and repeated names are listed too.
TEST(IniStore, SectionContentListsEveryLineThatIsNoCommentWithItsLineNumber) {
    TempDir d;
    WriteFile(d.file("a.ini"),
              "top=1\n"
              "[GlobalSet]\n"
              "A=1\n"
              "[VSP]\n"
              "; a comment\n"                            // 1
              "  COM1 = 10.0.0.1:1;Active;Client  \n"    // 2
              "=127.0.0.1:2;Active;Client\n"             // 3
              "COM3 127.0.0.1:3;Active;Client\n"         // 4
              "\n"                                       // 5
              "com1=dup\n"                               // 6
              "[Other]\n"
              "B=2\n");
    IniStore s(d.file("a.ini"));
    const auto lines = s.SectionContent("vsp");
    // The text field has the blanks around name and value removed, while raw is the line exactly
    // as it stands in the file.
    struct Want {
        const char* text;
        const char* raw;
        int line;
    } want[] = {
        {"COM1=10.0.0.1:1;Active;Client", "  COM1 = 10.0.0.1:1;Active;Client  ", 2},
        {"=127.0.0.1:2;Active;Client", "=127.0.0.1:2;Active;Client", 3},
        {"COM3 127.0.0.1:3;Active;Client", "COM3 127.0.0.1:3;Active;Client", 4},
        {"com1=dup", "com1=dup", 6},
    };
    // Must stop the test on a mismatch, because the loop indexes want by the number of lines
    // found.
    ASSERT_EQ(lines.size(), std::size(want));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].text, want[i].text);
        EXPECT_EQ(lines[i].raw, want[i].raw);
        EXPECT_EQ(lines[i].line, want[i].line);
    }
    EXPECT_TRUE(s.SectionContent("Missing").empty());
}

// New lines take the places of old content lines in order, and comments keep theirs. Going from
// three lines to one, for example, "Z=9" replaces "A=1", the comment stays, and the other two
// places vanish.
TEST(IniStore, ReplaceSectionContentReusesTheSlotsOfContentLines) {
    const std::string head = "[A]\nx=1\n";
    struct Case {
        const char* what;
        std::string section;  // the [VSP] section as read
        QStringList lines;
        std::string expected;  // the [VSP] section afterwards
    } cases[] = {
        {"same count, comments stay between", "[VSP]\n; c1\nA=1\n; c2\nbad line\n\n",
         {"B=2", "B=3"}, "[VSP]\n; c1\nB=2\n; c2\nB=3\n\n"},
        {"more lines follow the last content line", "[VSP]\nA=1\n; trailing comment\n\n",
         {"A=1", "=x", "a=dup"}, "[VSP]\nA=1\n=x\na=dup\n; trailing comment\n\n"},
        {"fewer lines drop the surplus slots", "[VSP]\nA=1\n; c\nB=2\nC=3\n", {"Z=9"}, "[VSP]\nZ=9\n; c\n"},
        {"an empty section gets lines after its leading comments", "[VSP]\n; only a comment\n\n",
         {"A=1"}, "[VSP]\n; only a comment\nA=1\n\n"},
        {"a missing section is made", "", {"A=1"}, "[VSP]\nA=1\n"},
        {"nothing to write into a missing section makes none", "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        // A section on either side shows that the neighbours are not touched.
        WriteFile(d.file("a.ini"), head + c.section + "[Z]\nz=1\n");
        IniStore s(d.file("a.ini"));
        s.ReplaceSectionContent("VSP", c.lines);
        ASSERT_TRUE(s.Flush());
        // A section that was not there is added at the end of the file.
        const std::string expected = head + (c.section.empty() ? std::string() : c.expected) + "[Z]\nz=1\n" +
                                     (c.section.empty() ? c.expected : std::string());
        EXPECT_EQ(ReadFile(d.file("a.ini")), expected);
        // What was written reads back as the store's own lines.
        QStringList raw;
        // Compares raw lines from a freshly loaded store, so the check covers the file and not
        // just the memory of the first store.
        for (const auto& l : IniStore(d.file("a.ini")).SectionContent("VSP")) raw << l.raw;
        EXPECT_EQ(raw, c.lines);
    }
}

TEST(IniStore, GarbageAndHugeLinesLoadWithoutHarm) {
    TempDir d;
    std::string data = "[S]\nA=1\n";
    // The length is given because the text starts with a zero byte, which would otherwise end it
    // at once.
    data += std::string("\x00\x01\xff\xfe=\x80\n", 7);
    data += "B=" + std::string(1 << 20, 'x') + "\n";
    // A bracket without its partner opens no section, so C still belongs to S. The file also ends
    // without a line break, which the rewrite adds.
    data += "[unterminated\n=novalue\nC=3";
    WriteFile(d.file("a.ini"), data);
    IniStore s(d.file("a.ini"));
    QString v;
    ASSERT_TRUE(s.ReadString("S", "A", v));
    EXPECT_EQ(v, "1");
    ASSERT_TRUE(s.ReadString("S", "B", v));
    EXPECT_EQ(v.size(), 1 << 20);
    ASSERT_TRUE(s.ReadString("S", "C", v));
    EXPECT_EQ(v, "3");
    // Untouched bytes survive a rewrite, even when they are not text.
    ASSERT_TRUE(s.Flush());
    EXPECT_EQ(ReadFile(d.file("a.ini")), data + "\n");
}

// A write reads back the same from memory and from the file; a name that would not read back
// as itself is refused and changes nothing.
TEST(IniStore, WritesReadBackTheSameFromMemoryAndFile) {
    // This character is the byte order mark as text. Inside a key or value it must survive, and
    // the blanks behind it count as inside the value, so they are not trimmed.
    const QString feff = QString(QChar(0xFEFF));
    // The refused names are those that a later read would trim, cut at the equals sign, or take
    // for a comment or a section header.
    struct Case {
        QString section, key, value;
        bool accepted;
        QString reads;   // what both reads give when accepted
    } cases[] = {
        {"S", "K", " padded\tvalue \t", true, "padded\tvalue"},
        {"S", "K", "two\r\nlines", true, "two  lines"},
        {"S", "K", feff + "  marked", true, feff + "  marked"},
        {"S", feff + "K2", "v", true, "v"},
        {"", "K", "v", true, "v"},                    // "[]" is a section too
        {"S", " K", "v", false, {}},
        {"S", "K\t", "v", false, {}},
        {"S", "", "v", false, {}},
        {"S", "a=b", "v", false, {}},
        {"S", ";K", "v", false, {}},
        {"S", "#K", "v", false, {}},
        {"S", "[K]", "v", false, {}},
        {"S", "K\nL", "v", false, {}},
        {"a]b", "K", "v", false, {}},
        {" S", "K", "v", false, {}},
        {"S\x01", "K", "v", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(("[" + c.section + "] " + c.key + " = " + c.value).toStdString());
        TempDir d;
        WriteFile(d.file("a.ini"), "[S]\nK=old\n");
        IniStore s(d.file("a.ini"));
        // The whole text is kept so that a refused write can be shown to have changed nothing, not
        // even added an empty section.
        const QByteArray before = s.Serialize();
        EXPECT_EQ(s.WriteString(c.section, c.key, c.value), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(s.Serialize(), before);
            continue;
        }
        QString memory, file;
        EXPECT_TRUE(s.ReadString(c.section, c.key, memory));
        ASSERT_TRUE(s.Flush());
        EXPECT_TRUE(IniStore(d.file("a.ini")).ReadString(c.section, c.key, file));
        EXPECT_EQ(memory, c.reads);
        EXPECT_EQ(file, c.reads);
    }
}

// A carriage return counts towards CRLF only with a line feed after it. The two at the end are
// dropped, and the file keeps plain line feeds.
TEST(IniStore, StrayCarriageReturnsDoNotTurnTheFileIntoCrlf) {
    TempDir d;
    WriteFile(d.file("a.ini"), "[S]\na=1\nb=2\r\r");
    IniStore s(d.file("a.ini"));
    ASSERT_TRUE(s.Flush());
    EXPECT_EQ(ReadFile(d.file("a.ini")), "[S]\na=1\nb=2\n");
}

// A file that does not exist loads as an empty store, and the section is made by the first write.
TEST(IniStore, MissingFileIsEmptyAndFirstFlushCreatesIt) {
    TempDir d;
    IniStore s(d.file("none.ini"));
    EXPECT_TRUE(s.SectionNames().isEmpty());
    s.WriteString("GlobalSet", "A", "1");
    ASSERT_TRUE(s.Flush());
    EXPECT_EQ(ReadFile(d.file("none.ini")), "[GlobalSet]\nA=1\n");
}

TEST(IniStore, FailedFlushLeavesOldFileIntact) {
    TempDir d;
    WriteFile(d.file("a.ini"), "[S]\nA=old\n");
    ::chmod(d.file("a.ini").toLocal8Bit().constData(), 0640);
    IniStore s(d.file("a.ini"));
    s.WriteString("S", "A", "new");
    // The hook runs when the new text has been written but not yet put in place; returning false
    // makes Flush give up there.
    s.SetBeforeCommitHook([] { return false; });  // "crash" after writing, before the rename
    QString why;
    EXPECT_FALSE(s.Flush(&why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(ReadFile(d.file("a.ini")), "[S]\nA=old\n");
    EXPECT_EQ(QDir(d.path()).entryList(QDir::Files), QStringList({"a.ini"})) << "no temporary file left";

    s.SetBeforeCommitHook({});
    // No second WriteString is needed: the change stayed in memory when the first Flush failed.
    ASSERT_TRUE(s.Flush());
    EXPECT_EQ(ReadFile(d.file("a.ini")), "[S]\nA=new\n");
    struct stat st {};
    ::stat(d.file("a.ini").toLocal8Bit().constData(), &st);
    // Replacing a file by renaming would bring in the mode of the temporary file unless the old
    // mode is carried over.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "file mode kept";
}

TEST(IniStore, RestorePutsBackTheTextByteForByte) {
    TempDir d;
    // Mixes what a rewrite could easily normalise: a byte order mark, CRLF, padding around a key,
    // a comment, and a line without an equals sign.
    const std::string text = "\xEF\xBB\xBF; head\r\n[S]\r\n  A = 1  \r\n;c\r\nB=2\r\n\r\n[T]\r\nX\r\n";
    WriteFile(d.file("a.ini"), text);
    IniStore s(d.file("a.ini"));
    const QByteArray before = s.Serialize();
    ASSERT_EQ(before.toStdString(), text);
    s.WriteString("S", "A", "9");
    s.DeleteKey("S", "B");
    s.WriteString("New", "k", "v");
    // Has to undo three kinds of change at once: a replaced value, a deleted key, and an added
    // section.
    s.Restore(before);
    EXPECT_EQ(s.Serialize(), before);
    QString v;
    // Shows that lookups work on the restored text as well, since the deleted key is found again.
    EXPECT_TRUE(s.ReadString("s", "b", v));
    EXPECT_EQ(v, "2");
}

TEST(IniStore, UnwritableFolderFailsFlush) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    TempDir d;
    IniStore s(d.file("a.ini"));
    ::chmod(d.path().toLocal8Bit().constData(), 0500);
    s.WriteString("S", "A", "1");
    // Checked with EXPECT so that a failure does not skip the next line, which makes the folder
    // writable again for its removal.
    EXPECT_FALSE(s.Flush());
    ::chmod(d.path().toLocal8Bit().constData(), 0700);
}

// Four threads share one store and mix reads, writes and flushes. Each key name holds the thread
// and the round, so 4 times 25 gives 100 distinct keys, and a smaller count in the file means that
// a write was lost.
TEST(IniStore, ConcurrentWritersLoseNoKey) {
    TempDir d;
    IniStore s(d.file("a.ini"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&s, t] {
            for (int i = 0; i < 25; ++i) {
                QString v;
                s.ReadString("GlobalSet", QString("k%1_%2").arg(t).arg(i), v);
                s.WriteString("GlobalSet", QString("k%1_%2").arg(t).arg(i), QString::number(i));
                s.Flush();
            }
        });
    // The file is read again only after all threads have ended, when the last Flush is done.
    for (auto& th : threads) th.join();
    IniStore reread(d.file("a.ini"));
    EXPECT_EQ(reread.SectionKeys("GlobalSet").size(), 100);
}
