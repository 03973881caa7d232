// Links to a bus through network serial servers, opened in this process: Debian's ser2net in
// front of the simulator, with TLS and client certificates, and servers written here that
// misbehave on purpose.
#include "deviceclient.h"
#include "devicecommand.h"
#include "e2efixture.h"
#include "rawtcplink.h"
#include "ser2net.h"
#include "tlsidentity.h"

#include <QSerialPort>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {
constexpr uint8_t kAddress = 0x1A;
constexpr int kBaud = 115200;
constexpr int kExchangeMs = 500;
constexpr int kPollMs = 50;
constexpr int kHoldAttempts = 40;
constexpr int kNoiseBytes = 64 * 1024;
// A scan of kFloodProbes addresses under a flood: each probe's limit stretched at most 1.5
// times, with room for the program's start; its memory below 64 MB (about 18 MB in use), or
// 512 MB under AddressSanitizer, whose quarantine alone holds 256 MB.
constexpr int kFloodProbes = 16;
constexpr int kProbeMs = 100;
constexpr int kStartAllowanceMs = 400;
constexpr long kMaxResidentKb = (TALVIK_SANITIZED ? 512 : 64) * 1024;
// A name server that never answers: the lookup gives up within the connection's 3 s.
constexpr int kLookupLimitMs = 3500;
// An open that names its time limit gives up at it, give or take the machine's load.
constexpr int kLimitSlackMs = 800;

// An RFC 2217 server's confirmations: rate, then data size, parity and stop size, in hex.
const char kRate[] = "0001C200";
QString confirmed(const char *rate = kRate, const char *format = "08 01 01")
{
    const QStringList f = QString(format).split(' ');
    return QStringLiteral("FFFA2C65%1FFF0FFFA2C66%2FFF0FFFA2C67%3FFF0FFFA2C68%4FFF0")
        .arg(rate, f[0], f[1], f[2]);
}

bool readable(int fd, int timeoutMs = kPollMs)
{
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, timeoutMs) > 0;
}

// A TCP socket on 127.0.0.1:port, connected or (port 0) listening on a free port.
int loopback(quint16 *port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*port);
    socklen_t size = sizeof address;
    const auto *where = reinterpret_cast<sockaddr *>(&address);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (*port != 0)
        return ::connect(fd, where, size) == 0 ? fd : (::close(fd), -1);
    ::bind(fd, where, size);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    *port = ntohs(address.sin_port);
    return fd;
}

// A connection to ser2net's raw port that holds the device (ser2net says nothing then).
int holdDevice(quint16 port)
{
    for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
        const int fd = loopback(&port);
        if (fd >= 0 && !readable(fd, 2 * kPollMs))
            return fd;
        ::close(fd);
        QThread::msleep(kPollMs);
    }
    return -1;
}

// A server written here, one client at a time: after the client's first bytes it sends `reply`,
// after more line data than a link holds unread when noiseFirst, then waits for the client to go,
// or pours noise at it until it goes.
class FakeServer
{
public:
    FakeServer(const QByteArray &reply, bool flood, bool noiseFirst = false)
        : thread(
              [=] { serve(noiseFirst ? hex("F5A5").repeated(kNoiseBytes) + reply : reply, flood); })
    {
    }
    ~FakeServer()
    {
        stopping = true;
        thread.join();
        ::close(listener);
    }
    quint16 port = 0;

private:
    void serve(const QByteArray &reply, bool flood)
    {
        // Frame starts, telnet commands and offers to refuse: work for every layer.
        const QByteArray noise = hex("F5FF0102FFFB").repeated(kNoiseBytes / 6);
        char in[4096];
        while (!stopping) {
            const int fd = readable(listener) ? ::accept(listener, nullptr, nullptr) : -1;
            while (fd >= 0 && !stopping && !readable(fd)) {
            }
            bool open = fd >= 0 && ::recv(fd, in, sizeof in, 0) > 0 &&
                        ::send(fd, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL) >= 0;
            while (open && !stopping)
                open = flood ? ::send(fd, noise.constData(), size_t(noise.size()), MSG_NOSIGNAL) > 0
                             : !readable(fd) || ::recv(fd, in, sizeof in, 0) > 0;
            if (fd >= 0)
                ::close(fd);
        }
    }

    int listener = loopback(&port);
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// Runs talvik-ota-cli, or `program` in its place: its wall time in ms, what it wrote to stderr.
QPair<qint64, QString> runCli(const QStringList &arguments,
                              const QString &program = TALVIK_CLI_PATH)
{
    QProcess cli;
    QElapsedTimer wall;
    wall.start();
    cli.start(program, arguments);
    cli.waitForFinished();
    return {wall.elapsed(), QString::fromUtf8(cli.readAllStandardError())};
}
} // namespace

class TestBusLink : public QObject
{
    Q_OBJECT

    SimBusThread bus{E2e::fastBus()};
    std::unique_ptr<Ser2net> server;
    QTemporaryDir config; // XDG_CONFIG_HOME

    // $T, $R, $P: ser2net's rfc2217+tls, tcp+tls and plain rfc2217 ports as HOST:PORT, $TP the
    // first's port alone; $PIN: its certificate's fingerprint; $C: cert= and key= of the allowed
    // certificate; $K: the pin and $C; @NAME: a file it made; $CONFIG: the default folder.
    QString expand(QString text) const
    {
        const auto at = [](const QString &url) { return url.section(QLatin1String("//"), 1); };
        return text.replace("$K", "fingerprint=$PIN&$C")
            .replace("$CONFIG", TlsIdentity::defaultFolder())
            .replace("$C", "cert=@client.crt&key=@client.key")
            .replace("$PIN", server->serverFingerprint())
            .replace("$TP", at(server->tlsUrl("", false)).section(':', 1))
            .replace("$T", at(server->tlsUrl("", false)))
            .replace("$R", at(server->tlsUrl("", true)))
            .replace("$P", at(server->rfc2217Url()))
            .replace('@', QFileInfo(server->file("server.crt")).path() + '/');
    }

private slots:
    void initTestCase()
    {
        QVERIFY(bus.start());
        bus.addDevice(SimDeviceConfig::at(kAddress));
        qRegisterMetaType<BusLink::Failure>();
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        server = std::make_unique<Ser2net>(bus.portPath(), Ser2net::Tls);
        const QString started = server->start();
        QVERIFY2(started.isEmpty(), qPrintable(started));
        QVERIFY(QFile::copy(server->file("client.key"), server->file("open.key")) &&
                QFile::setPermissions(server->file("open.key"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    }
    void cleanup() { QDir(TlsIdentity::defaultFolder()).removeRecursively(); }

    // One open and, once open, one exchange; the error is the open's, else the exchange's, its
    // parts between '*' in this order. ser2net takes the technician's certificate; $FAKE|REPLY
    // is a server written here. A text from ":FILES " on puts ser2net's files (NAME or NAME:AS)
    // in the default folder; " held MS" has a client of ser2net's raw port hold the device so
    // long.
    void open_data()
    {
        addColumns<QString, QString>({"url", "error"});
        addRow("rfc2217+tls pinned", "rfc2217+tls://$T?$K", "");
        addRow("tcp+tls, pin in lower case", "tcp+tls://$R?fingerprint=$pin&$C", "");
        addRow("ca, percent-encoded, names the IP", "rfc2217+tls://$T?ca=@server%2Ecrt&$C", "");
        addRow("default folder", "tcp+tls://$R :client.crt client.key server.crt:ca.crt", "");
        addRow("no client certificate", "rfc2217+tls://$T?fingerprint=$PIN",
               "the server asks for a client certificate: give cert= and key=*$CONFIG");
        addRow("certificate not allowed",
               "tcp+tls://$R?fingerprint=$PIN&cert=@other.crt&key=@other.key",
               "the server refused the client certificate @other.crt (CN=technician)");
        addRow("not pinned, no ca", "rfc2217+tls://$T?$C",
               "not trusted*(subject CN=talvik-test-server, SHA-256 fingerprint $PIN)*=$PIN");
        addRow("ca did not sign it", "rfc2217+tls://$T?ca=@other.crt&$C",
               "certificate (subject CN=talvik-test-server, SHA-256 fingerprint $PIN) does not "
               "chain to the certificates of @other.crt");
        addRow("name mismatch", "rfc2217+tls://localhost:$TP?ca=@server.crt&$C",
               "certificate does not name localhost (it names IP:127.0.0.1)");
        addRow("key readable by others",
               "tcp+tls://$R?fingerprint=$PIN&cert=@client.crt&key=@open.key",
               "the client key @open.key is open to others (mode 0640): refused; run chmod 600");
        addRow("certificate and key apart",
               "tcp+tls://$R?fingerprint=$PIN&cert=@client.crt&key=@other.key",
               "the client certificate @client.crt and the key @other.key do not belong together");
        addRow("file missing", "tcp+tls://$R?ca=@none.crt",
               "cannot read the CA file @none.crt: no such");
        addRow("bad query", "rfc2217+tls://$T?$K&pin=1", "does not take 'pin' (it takes ca, fin");
        addRow("given twice", "tcp+tls://$R?ca=@a&ca=@a", "'ca' is given twice");
        addRow("TLS's on a plain scheme", "rfc2217://$P?ca=@a", "takes only cleartext=yes");
        addRow("plain server at +tls", "rfc2217+tls://$P?$K", "the server does not speak TLS");
        addRow("TLS server at rfc2217://", "rfc2217://$T", "a TLS server? Then use rfc2217+tls://");
        addRow("TLS server at tcp://", "tcp://$R", "a TLS server? Then use tcp+tls://");
        addRow("RFC 2217 server at tcp://", "tcp://$P",
               "no answer; *RFC 2217 server, use rfc2217://$P");
        addRow("cleartext beyond private networks", "tcp://192.0.2.1:1",
               "refused to send cleartext");
        addRow("line 7E1", "rfc2217://$FAKE|" + confirmed(kRate, "07 03 01"), "at 7E1, not 8N1");
        addRow("line 8N1.5", "rfc2217://$FAKE|" + confirmed(kRate, "08 01 03"),
               "at 8N1.5, not 8N1");
        addRow("rate", "rfc2217://$FAKE|" + confirmed("00009600"), "at 38400 baud, not 115200");
        addRow("rate in two bytes", "rfc2217://$FAKE|" + confirmed("C200"),
               "malformed confirmation of the line's rate (2 bytes, not 4)");
        addRow("parity in two bytes", "rfc2217://$FAKE|" + confirmed(kRate, "08 0101 01"),
               "malformed confirmation of the line's parity (2 bytes, not 1)");
        addRow("telnet server, no RFC 2217", "rfc2217://$FAKE|FFFB03FFFB01",
               "the server did not confirm the line settings within 2 s");
        // A client of ser2net's raw port holds the device a moment; the link tries for 2 s.
        addRow("device held 0.5 s", "rfc2217://$P held 500", "");
        addRow("device held 3 s", "rfc2217://$P held 3000",
               "the server closed the connection (Port's device already in use)");
    }
    void open()
    {
        QFETCH(QString, url);
        QFETCH(QString, error);
        QVERIFY(QDir().mkpath(TlsIdentity::defaultFolder()));
        for (const QString &copy : url.section(" :", 1).split(' ', Qt::SkipEmptyParts))
            QVERIFY(QFile::copy(server->file(qPrintable(copy.section(':', 0, 0))),
                                TlsIdentity::defaultFolder() + '/' + copy.section(':', -1)));
        const FakeServer fake(hex(qPrintable(url.section('|', 1))), false);
        const int holdMs = url.section(" held ", 1).toInt();
        const int holder = holdMs ? holdDevice(server->tcpUrl().section(':', -1).toUShort()) : -1;
        QVERIFY(holdMs == 0 || holder >= 0);
        std::thread release([=] {
            QThread::msleep(ulong(holdMs));
            ::close(holder);
        });
        url = expand(url.section('|', 0, 0).section(" :", 0, 0).section(" held ", 0, 0))
                  .replace("$FAKE", "127.0.0.1:" + QString::number(fake.port))
                  .replace("$pin", server->serverFingerprint().remove(':').toLower());
        DeviceClient client;
        QElapsedTimer clock;
        clock.start();
        QString found = client.open(url, kBaud) ? QString() : client.errorString();
        const qint64 openMs = clock.elapsed();
        release.join();
        const int limitMs =
            QRegularExpression("within (\\d+) s").match(error).captured(1).toInt() * 1000;
        QVERIFY2(limitMs == 0 || (openMs >= limitMs && openMs < limitMs + kLimitSlackMs),
                 qPrintable(QString::number(openMs)));
        client.setDeviceAddress(kAddress);
        const DeviceAnswer answer = found.isEmpty()
                                        ? client.exchange(buildCommand(CmdGetVersion), kExchangeMs)
                                        : DeviceAnswer();
        if (found.isEmpty() && !answer.isAnswered())
            found = answer.portError.isEmpty() ? "no answer; " + answer.hint : answer.portError;
        int at = 0;
        for (const QString &part : expand(error).split('*', Qt::SkipEmptyParts))
            QVERIFY2((at = found.indexOf(part, at)) >= 0, qPrintable(found));
        QVERIFY2(error.isEmpty() == found.isEmpty(), qPrintable(found));
        // ser2net may still be closing the device for the holder: a fresh one for what follows.
        if (holdMs) {
            server->stop();
            QVERIFY(server->start().isEmpty());
        }
    }

    // Nothing guards a plain server's port: past loopback and private networks it is refused.
    void closedNetworks()
    {
        const QString peers = "127.0.0.1 ::1 ::ffff:127.0.0.1 10.1.2.3 172.31.0.1 172.32.0.1 "
                              "192.168.0.7 192.169.0.1 169.254.9.9 ::ffff:192.168.0.7 fd12::1 "
                              "fe80::1 8.8.8.8 2001:db8::1 ::ffff:8.8.8.8";
        QString open;
        for (const QString &peer : peers.split(' '))
            open += RawTcpLink::isClosedNetwork(QHostAddress(peer)) ? QString() : peer + ' ';
        QCOMPARE(open,
                 QStringLiteral("172.32.0.1 192.169.0.1 8.8.8.8 2001:db8::1 ::ffff:8.8.8.8 "));
    }

    // Data nobody reads past the link's bound: the oldest goes, counted, the newest stays.
    void overrunDropsOldest()
    {
        const FakeServer fake(hex(qPrintable(confirmed() + "C0DE")), false, true);
        const std::unique_ptr<BusLink> link =
            BusLink::create(QStringLiteral("rfc2217://127.0.0.1:%1").arg(fake.port), nullptr);
        QVERIFY2(link->open(kBaud), qPrintable(link->errorString()));
        QTRY_COMPARE(static_cast<RawTcpLink *>(link.get())->overrunBytes(), kNoiseBytes + 2);
        QVERIFY(link->readAll() == hex("F5A5").repeated(kNoiseBytes / 2 - 1) + hex("C0DE"));
    }

    // A local port's errors as its link reports them: a read error or a device gone fail its
    // reads, a write error its writes. DTR refused on the simulator's pty, as at every open there,
    // and a wait timed out are no failure.
    void localFailures()
    {
        const std::unique_ptr<BusLink> link = BusLink::create(bus.portPath(), nullptr);
        QSignalSpy failed(link.get(), &BusLink::failed);
        QVERIFY(link->open(kBaud) && failed.isEmpty());
        for (const auto error :
             {QSerialPort::ReadError, QSerialPort::UnsupportedOperationError,
              QSerialPort::ResourceError, QSerialPort::TimeoutError, QSerialPort::WriteError})
            emit link->findChild<QSerialPort *>()->errorOccurred(error);
        QList<BusLink::Failure> kinds;
        for (const QList<QVariant> &signal : failed)
            kinds << signal.at(0).value<BusLink::Failure>();
        QCOMPARE(kinds, QList<BusLink::Failure>({BusLink::Failure::ReadFailed,
                                                 BusLink::Failure::ReadFailed,
                                                 BusLink::Failure::WriteFailed}));
    }

    // A server pouring noise at loopback speed.
    void flood_data()
    {
        // An RFC 2217 server confirms the line settings.
        addColumns<QString, bool>({"reply", "noiseFirst"});
        addRow("tcp", "", false);
        addRow("rfc2217", confirmed(), false);
        addRow("rfc2217, noise before the confirmations", confirmed(), true);
    }
    void flood()
    {
        QFETCH(QString, reply);
        const QString scheme = reply.isEmpty() ? "tcp" : "rfc2217";
        QFETCH(bool, noiseFirst);
        const FakeServer fake(hex(qPrintable(reply)), true, noiseFirst);
        const auto [ms, errors] =
            runCli({"--port", QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(fake.port),
                    "scan", "--from", "01", "--to", hexByte(kFloodProbes), "--timeout",
                    QString::number(kProbeMs)});
        QVERIFY2(errors.startsWith("no device answered"), qPrintable(errors));
        QVERIFY2(ms < kFloodProbes * kProbeMs * 3 / 2 + kStartAllowanceMs,
                 qPrintable(QString::number(ms)));
        rusage usage{};
        QVERIFY(getrusage(RUSAGE_CHILDREN, &usage) == 0 && usage.ru_maxrss < kMaxResidentKb);
    }

    // A name server that never answers, in a network namespace of the program's own.
    void lookupWithinConnectTime()
    {
        if (!QCoreApplication::arguments().contains(QStringLiteral("lookupWithinConnectTime")))
            QSKIP("runs on its own: ctest -R tst_buslink_lookup");
        QTemporaryFile resolver;
        QVERIFY(resolver.open() && resolver.write("nameserver 10.1.2.3\n") > 0 && resolver.flush());
        if (QProcess::execute("unshare", {"-rmn", "true"}) != 0)
            QSKIP("no user namespaces here (unshare -rmn): the name server cannot be faked");
        const auto [ms, errors] = runCli(
            {"-rmn", "sh", "-c",
             "mount --bind " + resolver.fileName() +
                 " /etc/resolv.conf && ip link set lo up && ip route add 10.1.2.0/24 dev lo && "
                 "exec " TALVIK_CLI_PATH " --port rfc2217://bus.example:4001 info 1A"},
            "unshare");
        QVERIFY2(ms < kLookupLimitMs, qPrintable(QString::number(ms)));
        QCOMPARE(errors, "cannot open rfc2217://bus.example:4001: no address for bus.example "
                         "within 3 s\n");
    }
};

QTEST_GUILESS_MAIN(TestBusLink)
#include "tst_buslink.moc"
