#pragma once
// Driving modal windows from a test: the answer runs inside the window's own event loop.

#include "testing/testsupport.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace zelk::testing {

// Calls `answer` with the next modal window of type T, from inside that window's own loop.
template <typename T>
void OnNextModal(std::function<void(T*)> answer) {
    auto* poll = new QTimer;
    auto deadline = std::make_shared<QDeadlineTimer>(static_cast<qint64>(5000 * TimeScale()));
    QObject::connect(poll, &QTimer::timeout, [poll, deadline, answer] {
        T* w = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!w && !deadline->hasExpired()) return;
        poll->stop();
        poll->deleteLater();
        if (!w) {
            ADD_FAILURE() << "no modal " << T::staticMetaObject.className() << " showed";
            return;
        }
        answer(w);
    });
    poll->start(5);
}

// The keys the program wrote back into a language file as missing.
inline QStringList WrittenBack(const QString& langFile) {
    QStringList keys;
    for (const QString& line : QString::fromStdString(ReadFile(langFile)).split('\n'))
        if (line.endsWith(",Untranslated")) keys << line.section('=', 0, 0);
    return keys;
}

}  // namespace zelk::testing
