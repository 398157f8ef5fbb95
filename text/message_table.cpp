// SPDX-License-Identifier: MIT
#include "text/message_table.h"

namespace zivu {

namespace {

// Keys after Str56 are ours; a language file translates them like the others.
// Grouped by what shows them: reading images, the console, packing, the window, the run.
const MessageTable::Entry kBuiltIn[] = {
    {"Str0", "MICROSOFT*XBOX*MEDIA"},
    {"Str1", "Unable to create folder ["},
    {"Str2", "]"},
    {"Str3", "Created folder"},
    {"Str4", "Done scanning..."},
    {"Str5", "Extracting"},
    {"Str6", "Extraction aborted by the user."},
    {"Str7", "Press OK to start the next run from the temp folder again."},
    {"Str14", "Identifier not found! Possible corruption?"},
    {"Str15", "Identifier found - [OK!]"},
    {"Str19", "Please wait - Scanning zIVU..."},
    {"Str21", "Error! Wrong filesize!"},
    {"Str23", "Error! Not an zIVU?"},
    {"Str25", "Connecting to Xbox..."},
    {"Str26", "Connected!"},
    {"Str27", "Idle..."},
    {"Str31", "zIVU image extracted!"},
    {"Str32", "Done!"},
    {"Str33", "Disconnected..."},
    {"Str34", "zIVU image uploaded."},
    {"Str38", "zIVU image VexloRED!"},
    {"Str41", "Aborted."},
    {"Str51", "Settings loaded..."},
    {"Str52", "Please enter your settings and save them."},
    {"Str53", "(Xbox IP, Login, Password etc.)"},
    {"Str54", "Enter your settings and save!"},
    {"Str56", "Settings saved..."},
    // image reading
    {"Str57", "Unable to open the image %1: %2"},
    {"Str58", "Unable to read the volume descriptor of %1"},
    {"Str59", "Damaged image at %1: %2"},
    {"Str60", "the tree is deeper than 256 levels"},
    {"Str61", "this folder's table is already on the path or was walked before"},
    {"Str62", "an entry offset is reached twice in one table"},
    {"Str63", "an entry runs past the end of its directory table"},
    {"Str64", "an entry runs past the end of the image"},
    {"Str65", "a directory table lies beyond the end of the image"},
    {"Str66", "The title field of %1 does not lie within the file"},
    {"Str67", "Unable to write the new title into %1: %2"},
    {"Str68", "No volume identifier at any partition start of %1"},
    {"Str69", "Unable to read %1 from the image: %2"},
    {"Str140", "Unable to open the image %1: it is %2, not a regular file"},
    {"Str141", "a named pipe (FIFO)"},
    {"Str142", "a device"},
    {"Str143", "a socket"},
    // the console connection
    {"Str70", "Unable to connect to the console at %1: %2"},
    {"Str71", "No answer from the console at %1 within %2 ms"},
    {"Str72", "The console refused %1: %2"},
    {"Str73", "No reply from the console to %1 within %2 s"},
    {"Str74", "The connection to the console was lost during %1"},
    {"Str75", "The console sent an unreadable reply to %1: %2"},
    {"Str76", "The console's reply to %1 is longer than %2 KiB"},
    {"Str77", "Not connected to the console."},
    {"Str78", "%1 was not sent: its argument contains a line break or a zero byte"},
    {"Str79", "Unable to open %1 for the upload: %2"},
    {"Str80", "Unable to read %1 during the upload: %2"},
    {"Str81", "Unable to open a data connection for %1: %2"},
    {"Str82", "The console did not open the data connection for %1 within %2 s"},
    {"Str83", "The upload of %1 stalled: no data was taken within %2 s"},
    {"Str84", "%1 was cancelled."},
    // packing an image
    {"Str85", "Unable to pack %1: %2"},
    {"Str86", "Unable to write the image %1: %2"},
    {"Str87", "the name is longer than 255 bytes"},
    {"Str88", "the file is 4 GiB or larger"},
    {"Str89", "the folder holds too many names: its table would pass 262,140 bytes"},
    {"Str500", "symbolic links are not packed"},
    {"Str501", "folders are nested deeper than %1 levels"},
    {"Str502", "only regular files and folders can be packed"},
    {"Str503", "the tree holds too many entries"},
    {"Str504", "this name cannot be stored"},
    {"Str505", "the name occurs twice in one folder"},
    {"Str506", "the image would hold more than 2^32 sectors"},
    {"Str507", "its folder is not a folder"},
    {"Str508", "a folder of that name exists"},
    {"Str509", "the file changed while it was being packed"},
    {"Str510", "the image ends inside this file"},
    {"Str511", "not a folder"},
    {"Str512", "the image would lie inside the folder being packed"},
    {"Str513", "A title holds at most %1 characters"},
    {"Str514", "no CCIM"},
    {"Str515", "header size %1, block size %2, version %3, alignment %4, %5 bytes"},
    {"Str516", "Unable to write to %1"},
    // the window
    {"Str90", "The image must be loaded again before the next run."},
    {"Str91", "Saved; no secret store: password kept this session only."},
    {"Str92", "Settings loaded; no secret store for the password."},
    {"Str150", "Settings saved; saving the password in the secret store (it may be asking you)..."},
    {"Str151", "Saved; the secret store did not take the password: kept this session only."},
    {"Str152", "Saved; the secret store gave no answer in 2 minutes: password kept this session only."},
    {"Str153", "The Xbox IP %1 is not HOST or HOST:PORT with a port from 1 to 65535"},
    // the extraction run
    {"Str100", "The image holds an entry whose name cannot be used as a file name: %1"},
    {"Str101", "Unable to create %1: %2"},
    {"Str102", "Unable to write %1: %2"},
    {"Str103", "The image %2 ends inside %1: it is truncated"},
    {"Str104", "Not sent to the console: %1 bytes of the image."},
    {"Str105", "The run was cancelled."},
    // what the console confirmed
    {"Str110", "The console holds %1 with %2 bytes, but %3 bytes were sent."},
    {"Str111", "zIVU image uploaded, but the console gave no way to confirm the sizes of %1 files."},
    {"Str112", "The partial file %1 could not be deleted on the console: %2"},
    {"Str113", "The partial file %1 could not be deleted: the connection to the console is gone."},
    {"Str114", "The console ended %1 before it had all the data: %2"},
    {"Str115", "The console's data for %1 did not end within %2 s (the reply time limit, and 64 KiB/s for what came)"},
    {"Str116", "The console's reply to %1 has more than %2 lines"},
    {"Str560", "the file got shorter"},
    {"Str561", "no IPv4 address"},
    // names the run or the console cannot use
    {"Str120", "a name occurs twice in one folder"},
    {"Str121", "Names in the image that cannot be used as file names (%1): %2"},
    {"Str122", "Names in the image that the console's file system cannot store (%1): %2"},
    {"Str123", "The game folder name %1 cannot be stored on the console: %2"},
    {"Str124", "The game folder name is empty."},
    {"Str125", "%1: no findings"},
    {"Str126", "longer than 42 bytes"},
    {"Str127", "a character the console does not accept"},
    {"Str128", "equal to %1 when case is ignored"},
    {"Str129", "not usable as a file name"},
    // the local side of a run
    {"Str130", "%1 is a link, FIFO, device or socket: the run writes nothing through it"},
    {"Str131", "%1 is the image being read: the run does not replace or delete it"},
    {"Str132", "%1 is empty: it has no title to change"},
    {"Str133", "Unable to open folder %1: %2"},
    {"Str134", "%1 is not an XBE (it does not begin with XBEH): its title is left as it is"},
    // a resumed upload
    {"Str160", "The folder exists on the console. Send only what is missing?"},
    {"Str161", "On the console already: %1 (%2 bytes)"},
    {"Str162", "Sending %1 again: the console holds %2 bytes of %3."},
    {"Str163", "Resumed: %1 files (%2 bytes) were on the console already, %3 files (%4 bytes) sent."},
    // a run as zivu tells it, and what both front ends refuse before one
    {"Str580", "Logged in."},
    {"Str581", "Summary: %1 files, %2 folders, %3 bytes sent in %4, %5 KB/s"},
    {"Str582", "Summary: %1 files, %2 folders, %3 bytes written in %4, %5 KB/s"},
    {"Str583", "The console confirmed the sizes of %1 of %2 files."},
    {"Str584", "Upload aborted by the user: the game folder on the console is incomplete."},
    {"Str585", "zivu upload: the game folder exists on the console; --resume sends only what it lacks"},
    {"Str586", "--only %1: no such file or folder in the image"},
    {"Str587", "game folder %1 is the one of %2"},
    {"Str588", "PWD: %1"},
    {"Str589", "%1 %2..."},
    {"Str590", "%1 %2 (%3) bytes..."},
    // compressed and split images, conversion
    {"Str170", "%1 is damaged at sector %2: %3"},
    {"Str171", "its index points backwards"},
    {"Str172", "its index points outside the file"},
    {"Str173", "its block is longer than 2048 bytes"},
    {"Str174", "its block does not decompress to 2048 bytes"},
    {"Str175", "the file ends before its data (a truncated piece)"},
    {"Str176", "%1 has a header this program does not read: %2"},
    {"Str177", "%1: piece %2 of the set is missing"},
    {"Str178", "%1 is a file of the source image: the conversion never writes over its source"},
    {"Str179", "%1 exists already: the conversion does not replace it"},
    {"Str180", "Unable to write %1: %2"},
    {"Str181", "%1 is not an image this program can convert"},
    // listing and checksums
    {"Str200", "%1: no such file or folder in the image"},
    // sets and conversions that must not come out short
    {"Str240", "%1 is %2 bytes, but %3 is %4: every piece of a set but the last has the first piece's size"},
    {"Str241", "%1 is %2 bytes: the first piece of a set holds whole sectors of 2048 bytes"},
    {"Str242", "%1: its header claims %2 bytes, but its index and its length hold %3 sectors"},
    {"Str243", "%1: its index ends at byte %2, not at its index offset %3"},
    {"Str244", "%1 ends at byte %2, but %3 reaches byte %4: the image is truncated"},
    {"Str245", "%1 holds %2 bytes of image, not the %3 it should"},
    {"Str246", "--split %1: a piece must stay under 4 GiB (at most 4294967295 bytes)"},
    {"Str247", "%1: the pieces of a split image need the extension .iso, .xiso, .cci or .cso to be read back"},
    {"Str248", "%1: --split %2 leaves no room for a sector in a piece"},
    {"Str249", "%1 would reach 4 GiB as one piece: choose a --split"},
    {"Str250", "it is no longer the file that was opened"},
    // The console's path limit, before an upload.
    {"Str230", "Paths on the console would be longer than its limit of %1 characters (%2): %3"},
    // The window's first start, when its files are kept away from the program.
    {"Str210", "zIVU Vexlo keeps settings.txt and language.ini in:"},
    {"Str211", "Local mode extracts into:"},
    // the command line: the options of pack, convert and sum
    {"Str640", "unknown format '%1' (plain, cci or cso)"},
    {"Str641", "--split takes a size such as 4294967296, 4000M or 4G, not '%1'"},
    {"Str642", "--trim and --no-trim exclude each other"},
    {"Str643", "--md5, --sha1 and --sha256 go one at a time"},
    // the command line: options as getopt words them, output, refusals before a run
    {"Str300", "unrecognized option '%1'"},
    {"Str301", "invalid option -- '%1'"},
    {"Str302", "option '%1' requires an argument"},
    {"Str303", "option requires an argument -- '%1'"},
    {"Str304", "option '%1' doesn't allow an argument"},
    {"Str305", "option '%1' is ambiguous; possibilities: %2"},
    {"Str306", "write error: %1"},
    {"Str307", "write error"},
    {"Str308",
     "%1 exists and is not empty: nothing was written (--force extracts into it anyway, to finish an "
     "interrupted extraction, say)"},
    {"Str309", "--only takes a file or folder of the image, not an empty path"},
    {"Str310",
     "--title holds at most %1 characters (UTF-16 units: a character outside the Basic Multilingual Plane "
     "counts 2)"},
    {"Str311", "--title is empty: give the title to write, or leave the option out"},
    {"Str312", "--title holds a control character (%1): a title is one line of plain text"},
    {"Str313", "the image cannot go to standard output ('-'): an image is written out of order, so name a file"},
    {"Str314",
     "bad --host: the user in the URL holds a malformed percent escape or a character a URL does not take "
     "(write a space as %20)"},
    {"Str315", "%1 (reply withheld: it repeats the password)"},
    {"Str316", "unknown command '%1' (see zivu --help)"},
    {"Str660", "Unable to mount on %1: %2"},
    {"Str661", "FUSE is not available here: /dev/fuse cannot be opened (%1). Install fuse3 and load the fuse "
               "module; a container needs /dev/fuse and CAP_SYS_ADMIN"},
    {"Str662", "The kernel refused the FUSE mount on %1 (%2). Install fuse3; a container needs /dev/fuse and "
               "CAP_SYS_ADMIN"},
    {"Str663", "Unable to go to the background once mounted"},
    {"Str664", "%1 is not a folder that zivu mounted"},
    {"Str665", "Unable to unmount %1: %2"},
    {"Str666", "fusermount3 cannot be run to unmount %1: install fuse3"},
    {"Str667", "fusermount3 did not finish in time"},
    {"Str668", "--path goes with exactly one image"},
    {"Str669", "The kernel ended the mount on %1: an answer took longer than the time limit (--timeout), or the "
               "connection was aborted. It is unmounted"},
    // the settings file that cannot be written or read
    {"Str645", "%1: %2"},
    // the window during a run
    {"Str220", "Aborting after this file..."},
    {"Str646", "The run failed."},
    // checksum and pull
    {"Str700", "the images' contents differ"},
    {"Str701", "%1: the console sent more than the %2 bytes its listing gave"},
    {"Str702", "%1: the console sent %2 bytes of the %3 its listing gave: the transfer was cut"},
    {"Str703", "%1: more bytes came than its %2"},
    {"Str704", "%1: %2 bytes came of its %3"},
    {"Str705", "%1 exists: a pull never writes over a file, so name a new one"},
    {"Str706", "the console has no game folder %1 to pull: %2"},
    {"Str707", "the console refused %1 of %2, so its tree cannot be known"},
    {"Str708", "the console's %1 of %2 tells nothing that can be read (no line of it names a file or folder)"},
    {"Str709", "%1: the game folder holds more than %2 entries"},
    {"Str710", "the console's listing gives no size for %1"},
    {"Str711", "%1: folders are nested deeper than %2 levels"},
    {"Str712", "%1: the console's SIZE gives %2 bytes, its listing %3"},
    {"Str713", "Pulling %1 (%2 bytes)..."},
    {"Str714", "Listed: %1 files, %2 folders, %3 bytes"},
    {"Str715", "XBE title: %1"},
    {"Str716", "Summary: %1 files, %2 folders, %3 bytes received in %4, %5 KB/s, image of %6 bytes"},
    {"Str717", "Compressing..."},
    {"Str718", "The game folder has no DEFAULT.XBE."},
    {"Str720", "--%1 is required"},
    {"Str721", "--user and the user in the --host URL differ"},
    {"Str722", "--user is required (or a user in an ftp:// --host)"},
    {"Str723", "--game-dir names one folder inside the partition, without a '/'"},
    {"Str724", "unknown format '%1' (plain, cci or cso)"},
    {"Str725", "--%1 takes a whole number from %2 to %3"},
    {"Str726", "zivu pull: interrupted (%1); nothing was written; %2"},
    {"Str727", "Path              : %1"},
    {"Str728", "Kind              : %1"},
    {"Str729", "folder"},
    {"Str730", "file"},
    {"Str731", "Attributes        : %1"},
    {"Str732", "Size              : %1 bytes"},
    {"Str733", "Start sector      : %1"},
    {"Str734", "Byte offset       : %1"},
    {"Str735", "Record offset     : %1"},
    {"Str736", "Table sector      : %1"},
    {"Str737", "Table size        : %1 bytes"},
    {"Str738", "Table entries     : %1"},
    {"Str739", "XBE certificate   : outside the file"},
    {"Str740", "XBE title         : %1"},
    {"Str741", "Title ID          : %1"},
    {"Str742", "Region            : %1 (%2)"},
    {"Str743", "none"},
    {"Str744", "Version           : %1 (%2)"},
    {"Str745", "%1 is a link on the console: links are not pulled"},
    {"Str746", "%1 is neither a file nor a folder on the console: only files and folders are pulled"},
};

} // namespace

MessageTable::MessageTable() : entries_(std::begin(kBuiltIn), std::end(kBuiltIn)) {}

QString MessageTable::MessageText(const QString& key) const
{
    for (const Entry& e : entries_) {
        if (e.key.compare(key, Qt::CaseInsensitive) == 0)
            return e.text;
    }
    return {};
}

QString MessageTable::format(const QString& key, const QStringList& args) const
{
    QString text = MessageText(key);
    // One pass, so a %1 inside an argument (a name from an image) is never expanded.
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'%' && i + 1 < text.size() && text[i + 1].isDigit() && text[i + 1] != u'0') {
            const int n = text[i + 1].digitValue();
            if (n <= args.size()) {
                out += args[n - 1];
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

void MessageTable::setText(std::size_t index, const QString& text)
{
    entries_.at(index).text = text;
}

const MessageTable& MessageTable::builtIn()
{
    static const MessageTable table;
    return table;
}

} // namespace zivu
