#!/bin/sh
# Starts the render farm program in its own folder, which holds its assets and
# its page template. The folder is found from this launcher's place, so a tree
# laid under another root by "make install PREFIX=..." runs as well.
here=$(dirname "$(readlink -f "$0")")
exec "$here/../../opt/brenvik-renderfarm/brenvik-renderfarm" "$@"
