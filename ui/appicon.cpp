/*
 * Paints the icon from shapes at eight fixed sizes and hands out one shared QIcon.
 */
#include "ui/appicon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace zelk {

namespace {

// A nine-pin serial connector face on a blue tile.
QPixmap Draw(int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Coordinates are fractions of the side, so each size gets the same picture.
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2b, 0x6c, 0xb0));
    p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.18, s * 0.18);
    QPainterPath shell;
    shell.moveTo(s * 0.12, s * 0.30);
    shell.lineTo(s * 0.88, s * 0.30);
    shell.lineTo(s * 0.78, s * 0.72);
    shell.lineTo(s * 0.22, s * 0.72);
    shell.closeSubpath();
    p.setBrush(QColor(0xf4, 0xf6, 0xf8));
    p.drawPath(shell);
    p.setBrush(QColor(0x1d, 0x3b, 0x5c));
    const qreal r = s * 0.045;
    // Five centres run from 0.26 to 0.74 of the width; the four below start half a step later,
    // from 0.32 to 0.68.
    for (int i = 0; i < 5; ++i) p.drawEllipse(QPointF(s * (0.26 + 0.12 * i), s * 0.43), r, r);
    for (int i = 0; i < 4; ++i) p.drawEllipse(QPointF(s * (0.32 + 0.12 * i), s * 0.59), r, r);
    return pm;
}

}  // namespace

QIcon AppIcon() {
    // Drawn once, on the first call, which needs a running QGuiApplication because QPixmap does.
    static const QIcon icon = [] {
        QIcon i;
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) i.addPixmap(Draw(size));
        return i;
    }();
    return icon;
}

}  // namespace zelk
