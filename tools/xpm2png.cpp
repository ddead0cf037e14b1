// Build-time helper: turns an XPM picture into a PNG for the desktop icon
// theme, which does not take XPM.  Qt reads and writes both formats itself,
// so no image tool is needed on the build machine.
//
// Usage: xpm2png input.xpm output.png

#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s input.xpm output.png\n", argv[0]);
        return 2;
    }
    const QString in = QString::fromLocal8Bit(argv[1]);
    const QString out = QString::fromLocal8Bit(argv[2]);

    QImage image;
    if (!image.load(in, "XPM")) {
        std::fprintf(stderr, "xpm2png: cannot read %s\n", argv[1]);
        return 1;
    }
    // Keep the "None" pixels transparent in the PNG.
    image = image.convertToFormat(QImage::Format_ARGB32);
    if (!image.save(out, "PNG")) {
        std::fprintf(stderr, "xpm2png: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
