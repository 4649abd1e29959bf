#ifndef APPPATHS_H
#define APPPATHS_H

#include <QString>

// Where the program finds what ships with it and where it keeps what it
// makes. Its assets and its page template lie beside the executable, whatever
// the working directory. What it writes (frames, thumbnail, server log, the
// received scene and Blender's images) goes beside the executable too when
// that folder may be written, as in a build tree; an installed program's
// folder may not, and then it goes to the user's data folder, in the same
// layout.
class AppPaths
{
public:
    static QString programDirectory();
    // A file of the "assets" folder beside the executable.
    static QString asset(const QString &fileName);
    static QString htdocsDirectory();

    static QString dataDirectory();
    // `relativePath` inside the data folder, e.g. "assets/out.txt".
    static QString dataFile(const QString &relativePath);

    // The data folder for a program that lies in `programDirectory`; an
    // unwritable one leads to the user's data folder, which is made with its
    // "assets" folder (the server log's place).
    static QString dataDirectoryFor(const QString &programDirectory);
};

#endif // APPPATHS_H
