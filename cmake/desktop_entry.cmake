# Run by the install rules: writes the application folder's desktop entry,
# "tovlane.desktop", naming the folder's program and icon where they are
# installed (a desktop entry's Exec and Icon must be absolute paths). The
# launcher opens Tovlane with it; opened again, the second start asks the
# running one to show its window and leaves without a window of its own, so
# the entry promises no start-up notification.
set(folder "${CMAKE_INSTALL_PREFIX}/Tovlane")
get_filename_component(folder "${folder}" ABSOLUTE)

# Exec: one argument in double quotes, where `"`, `` ` ``, `$` and `\` take a
# backslash and `%` is doubled; then, as every string value, `\` doubled.
set(program "${folder}/Tovlane")
string(REPLACE "\\" "\\\\" program "${program}")
string(REPLACE "\"" "\\\"" program "${program}")
string(REPLACE "`" "\\`" program "${program}")
string(REPLACE "$" "\\$" program "${program}")
string(REPLACE "%" "%%" program "${program}")
string(REPLACE "\\" "\\\\" program "${program}")
set(icon "${folder}/icons/128x128@2x.png")
string(REPLACE "\\" "\\\\" icon "${icon}")

file(WRITE "$ENV{DESTDIR}${folder}/tovlane.desktop"
"[Desktop Entry]
Type=Application
Version=1.5
Name=Tovlane
GenericName=Clip server
Comment=Runs your clip server and its Pass edge from the tray
Exec=\"${program}\"
Icon=${icon}
Terminal=false
StartupNotify=false
StartupWMClass=Tovlane
Categories=AudioVideo;Video;Network;
")
message(STATUS "Installing: $ENV{DESTDIR}${folder}/tovlane.desktop")
