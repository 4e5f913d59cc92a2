/*
 * Checks the text helpers with tables of input and expected output. Two of them split text, one
 * into a pair and one into a list, and they treat quotes and empty fields differently. The others
 * format bytes as hexadecimal and convert text to a 32-bit integer. Outputs are filled with old
 * values before each call, so the tests also show whether a function clears, overwrites or leaves
 * them.
 */
#include "core/strutils.h"

#include <gtest/gtest.h>

using namespace zelk;

TEST(SplitNameValue, Cases) {
    struct Case {
        const char* text;
        char sep;
        // False is expected just for empty text; blanks alone succeed with two empty fields. Text
        // after a second separator is dropped, so a=b=c gives a and b.
        bool ok;
        const char* first;
        const char* second;
    } cases[] = {
        {"a=b=c", '=', true, "a", "b"},
        {" \"x=y\" =z", '=', true, "x=y", "z"},
        {"", '=', false, "", ""},
        {"   ", '=', true, "", ""},
        {"name", '=', true, "name", ""},
        {"=value", '=', true, "", "value"},
        {"a==b", '=', true, "a", ""},
        {"a =  b", '=', true, "a ", "b"},                // blanks before the separator stay
        {"a b=c d", '=', true, "a b", "c d"},
        {"\t\r\nkey=val\r\n", '=', true, "key", "val"},
        {"key\tval", '=', true, "key", "val"},           // a control character ends a field
        {"\"say \"\"hi\"\"\"=x", '=', true, "say \"hi\"", "x"},
        {"\"open quote=x", '=', true, "open quote=x", ""},
        {"\"a\"\"b\"", '=', true, "a\"b", ""},
        {"COM5=192.168.1.2:6020;Active;Client", '=', true, "COM5", "192.168.1.2:6020;Active;Client"},
        {"x;y;z", ';', true, "x", "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both outputs must be overwritten even when the call fails, as the empty text expects two
        // empty strings.
        QString first = "stale", second = "stale";
        EXPECT_EQ(SplitNameValue(QString::fromUtf8(c.text), first, second, QLatin1Char(c.sep)), c.ok);
        EXPECT_EQ(first, QString::fromUtf8(c.first));
        EXPECT_EQ(second, QString::fromUtf8(c.second));
    }
}

TEST(SplitFields, Cases) {
    struct Case {
        const char* text;
        char sep;
        // Empty fields are dropped, and quotes stay in the result. SplitNameValue instead removes
        // them and turns a doubled quote into one.
        QStringList expected;
    } cases[] = {
        {"a;;b", ';', {"a", "b"}},
        {"", ';', {}},
        {";;;", ';', {}},
        {"a; b;  c", ';', {"a", "b", "c"}},
        {"a ;b", ';', {"a ", "b"}},                      // only the start of a field is skipped
        {"0;10;1;2\r\n", ';', {"0", "10", "1", "2"}},
        {"0\r\n10", ';', {"0", "10"}},                   // CR and LF split too
        {"\"a;b\";c", ';', {"\"a;b\"", "c"}},
        {"'a;\"b';c", ';', {"'a;\"b'", "c"}},            // the other quote does not close
        {"\"open;rest", ';', {"\"open;rest"}},
        {"\t\x01x;y", ';', {"x", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QStringList list{"old"};
        // The last two arguments are the blank to skip at the start of a field and whether to
        // clear the list first.
        SplitFields(QString::fromUtf8(c.text), list, QLatin1Char(c.sep), QLatin1Char(' '), true);
        EXPECT_EQ(list, c.expected);
    }
}

TEST(SplitFields, AppendsWithoutClearAndUsesTheGivenBlank) {
    QStringList list{"kept"};
    SplitFields("a;;b", list, ';', ' ', false);
    EXPECT_EQ(list, QStringList({"kept", "a", "b"}));

    // With an underscore as the blank, "__x" loses both leading ones and gives x.
    SplitFields("__x,_y", list, ',', '_', true);
    EXPECT_EQ(list, QStringList({"x", "y"}));
}

TEST(HexText, Bytes) {
    // The length is passed because a zero byte, as in the third case, would otherwise end the data
    // early.
    EXPECT_EQ(HexText(QByteArray("\x01\xff", 2)), "01FF");
    EXPECT_EQ(HexText(QByteArray()), "");
    EXPECT_EQ(HexText(QByteArray("\x00\xab\x10", 3)), "00AB10");
}

TEST(StrToIntOK, Cases) {
    struct Case {
        const char* text;
        // Hexadecimal input may fill all 32 bits, so $FFFFFFFF gives -1 and $100000000 fails.
        // Decimal input must fit the signed range: 2147483647 passes, 2147483648 does not.
        bool ok;
        int32_t value;
    } cases[] = {
        {"12a", false, 0},
        {"-5", true, -5},
        {"+7", true, 7},
        {"0", true, 0},
        {"  42", true, 42},
        {"42 ", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"$", false, 0},
        {"2147483647", true, INT32_MAX},
        {"2147483648", false, 0},
        {"-2147483648", true, INT32_MIN},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"$1F", true, 31},
        {"0x10", true, 16},
        {"$FFFFFFFF", true, -1},
        {"$100000000", false, 0},
        {"1.5", false, 0},
        {"\xd9\xa3", false, 0},                          // a digit of another script
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No case uses this number, so finding it afterwards shows that a failed conversion left
        // the output alone.
        int32_t v = 12345;
        EXPECT_EQ(StrToIntOK(QString::fromUtf8(c.text), v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 12345);
    }
}
