#pragma once
#include <QString>
#include <stdexcept>

namespace zelk {

// The error that operations raise to their caller (an aborting error box, a failed write).
class ZelkError : public std::runtime_error {
public:
    explicit ZelkError(const QString& msg) : std::runtime_error(msg.toStdString()), msg_(msg) {}
    const QString& message() const { return msg_; }
private:
    QString msg_;
};

}  // namespace zelk
