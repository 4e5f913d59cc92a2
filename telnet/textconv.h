#pragma once
// How the console shows the bytes a device sends. The view is Unicode; a conversion says how
// the bytes are read and which code page the result passes through, so what shows is what a
// console on that code page would show (a character the page lacks becomes "?"):
//   0 none: the bytes read as GBK (code page 936)
//   1 simplified to traditional: read as GBK, mapped to traditional characters, through Big5 (950)
//   2 traditional to simplified: read as Big5, through GBK, mapped to simplified characters
//   3, 4, 5: the bytes read as UTF-16LE, through GBK, Big5, or the code page `customPage`
// The character mapping is ICU's (one character at a time, as the system's string mapping).
// Not synchronised: one thread per object; the free functions may run on any thread.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>

namespace zelk {

inline constexpr int kTelnetConversions = 6;

// Converts a stream piece by piece: a character cut by a read boundary waits for the rest.
class TTelnetTextConverter {
public:
    // A number outside 0..5 counts as 0.
    explicit TTelnetTextConverter(int number = 0, int customPage = 0);
    int Number() const { return number_; }
    QString Convert(QByteArrayView piece);

private:
    int number_;
    QStringDecoder decoder_;
    QByteArray page_;  // the code page the text passes through, empty for none
};

// A whole text at once (the kept history when the conversion changes).
QString ConvertTelnetText(QByteArrayView bytes, int number, int customPage = 0);

// Qt's name of a Windows code page: 936 "GBK", 950 "windows-950" (Big5 with Microsoft's
// extensions), 1200 "UTF-16LE", 65001 and 0 (the system's own page: UTF-8 here) "UTF-8",
// any other n "windows-n". Empty when Qt has no such converter.
QByteArray CodePageName(int page);

QString ToTraditional(const QString& text);
QString ToSimplified(const QString& text);

// Typed text as the device reads it: GBK (ASCII stays ASCII).
QByteArray EncodeTyped(const QString& text);

}  // namespace zelk
