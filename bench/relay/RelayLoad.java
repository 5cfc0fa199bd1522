import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.io.RandomAccessFile;
import java.math.BigDecimal;
import java.net.HttpURLConnection;
import java.net.MalformedURLException;
import java.net.Proxy;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.LongAdder;

/**
 * A JDBC workload run over several paths to one Derby network server, the
 * paths taking turns in rounds so that what the machine does meanwhile
 * falls on all of them alike.
 *
 * Each client is a thread with a connection of its own (Derby's network
 * client) and a table of its own (a schema per user name).  It inserts a
 * row with a prepared INSERT, selects it back by its key with a prepared
 * SELECT, and every RANGE_EVERY rows selects the last RANGE rows at once;
 * every value read back is compared with the one written, and at the end
 * the table's count and key sum with what the client inserted.  Each
 * statement's time is taken from its execute to its last row read.
 *
 * A path is NAME:PORT or NAME:PORT:PID; with a PID, the threads and the
 * resident memory of that process are read from /proc at idle and with
 * the clients connected.  A path's trace file, when given, is measured at
 * each run's start and end and emptied after each run, so that the trace
 * of a long benchmark does not fill the disk.  A path's metrics address,
 * when given, is fetched once a second over each run's measured seconds,
 * as a monitoring system would; every answer must be a 200 with a body,
 * and anything else fails the run.  A path marked --tls is reached over
 * TLS: its clients' URL asks for ssl=basic (encrypted, the gateway's
 * certificate taken as it is).
 *
 * With --syscalls perf or --syscalls strace, each client count ends with
 * one more run on each path that has a PID, in which that tool counts the
 * process's system calls while the clients count their statements; those
 * runs are listed apart and left out of every other figure, the tool
 * slowing the process it counts (strace much more than perf).  A count
 * that cannot be taken is reported and left out; it fails nothing.
 *
 * Exit status: 0 when every run that was served read back what it wrote,
 * 1 when a run read back something else or failed, or a path's process
 * ended, 2 for a usage error.
 * A path that cannot serve a client count (connections not accepted in
 * time) is left out of that count's later rounds; with --strict that
 * fails the run too.
 */
public final class RelayLoad {
    static final int RANGE = 300;
    static final int RANGE_EVERY = 50;
    static final String PATTERN =
        "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-abcdefghijklmnopqrstuvwxyz0123456789"
        + "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

    static final class Path {
        final String sName;
        final int iPort;
        final int iPid;
        String sMissing; /* why a client count could not be run */
        String sTraceFile; /* the trace the path's gateway writes, if any */
        URL urlMetrics; /* where the path's gateway serves its metrics, if it does */
        boolean bTls; /* its clients connect with ssl=basic */

        Path(String sName, int iPort, int iPid) {
            this.sName = sName;
            this.iPort = iPort;
            this.iPid = iPid;
        }
    }

    /** One path's turn at one client count in one round. */
    static final class Run {
        String sPath;
        int iClients, iRound;
        String sStatus = "ok"; /* ok, wrong, unserved, failed */
        String sWhy = "";
        long lStatements, lInserted, lReadBack, lExecuted; /* measured; all three from the start */
        double dSeconds, dRate, dP50, dP99, dKeyP50, dRangeP50;
        long lThreadsIdle = -1, lThreadsBusy = -1, lRssIdle = -1, lRssBusy = -1;
        double dCpu = -1; /* the process's CPU seconds over the measured seconds */
        long lTraceBytes = -1; /* what the trace grew by over the run */
        boolean bCounted; /* a run for the system call count, and for nothing else */
        long lSyscalls = -1; /* the process's system calls over the measured seconds */
        long lScrapes = -1; /* the metrics fetched over the measured seconds */
        long lScrapeBytes = -1; /* the size of the last of them */
    }

    static String sDb = "relaybench";
    static int iRounds = 5;
    static double dWarmup = 2, dSeconds = 8, dCountSeconds = 2;
    static String sCounter; /* perf or strace; null for no count */
    static int iConnectTimeout = 20;
    static boolean bStrict;

    public static void main(String[] asArgs) throws Exception {
        List<Path> aPaths = new ArrayList<>();
        int[] aiClients = {1, 16, 64};
        String sTsv = null, sMd = null, sTlsMd = null;
        try {
            for (int i = 0; i < asArgs.length; ++i) {
                String s = asArgs[i];
                if (s.equals("--strict")) {
                    bStrict = true;
                    continue;
                }
                if (i + 1 >= asArgs.length)
                    throw new IllegalArgumentException(s + " needs a value");
                String v = asArgs[++i];
                switch (s) {
                case "--path": {
                    String[] a = v.split(":");
                    aPaths.add(new Path(a[0], Integer.parseInt(a[1]), a.length > 2 ? Integer.parseInt(a[2]) : 0));
                    break;
                }
                case "--trace-file":
                    if (aPaths.isEmpty())
                        throw new IllegalArgumentException("--trace-file before any --path");
                    aPaths.get(aPaths.size() - 1).sTraceFile = v;
                    break;
                case "--tls":
                    if (aPaths.isEmpty())
                        throw new IllegalArgumentException("--tls before any --path");
                    if (!v.equals("basic"))
                        throw new IllegalArgumentException("--tls takes basic");
                    aPaths.get(aPaths.size() - 1).bTls = true;
                    break;
                case "--metrics-url":
                    if (aPaths.isEmpty())
                        throw new IllegalArgumentException("--metrics-url before any --path");
                    try {
                        aPaths.get(aPaths.size() - 1).urlMetrics = new URL(v);
                    } catch (MalformedURLException e) {
                        throw new IllegalArgumentException("--metrics-url " + v + ": " + e.getMessage());
                    }
                    break;
                case "--clients":
                    aiClients = Arrays.stream(v.split(",")).mapToInt(Integer::parseInt).toArray();
                    break;
                case "--rounds": iRounds = Integer.parseInt(v); break;
                case "--warmup": dWarmup = Double.parseDouble(v); break;
                case "--seconds": dSeconds = Double.parseDouble(v); break;
                case "--syscalls":
                    if (!v.equals("perf") && !v.equals("strace"))
                        throw new IllegalArgumentException("--syscalls takes perf or strace");
                    sCounter = v;
                    break;
                case "--syscall-seconds": dCountSeconds = Double.parseDouble(v); break;
                case "--connect-timeout": iConnectTimeout = Integer.parseInt(v); break;
                case "--db": sDb = v; break;
                case "--tsv": sTsv = v; break;
                case "--md": sMd = v; break;
                case "--tls-md": sTlsMd = v; break;
                default: throw new IllegalArgumentException("unknown option " + s);
                }
            }
            if (aPaths.isEmpty())
                throw new IllegalArgumentException("no --path");
        } catch (RuntimeException e) {
            System.err.println("RelayLoad: " + e.getMessage());
            System.err.println("usage: RelayLoad (--path NAME:PORT[:PID] [--trace-file FILE] [--metrics-url URL] [--tls basic])..."
                               + " [--clients 1,16,64] [--rounds R] [--warmup S] [--seconds S]"
                               + " [--syscalls perf|strace] [--syscall-seconds S] [--connect-timeout S] [--db NAME] [--tsv FILE]"
                               + " [--md FILE] [--tls-md FILE] [--strict]");
            System.exit(2);
        }
        Class.forName("org.apache.derby.jdbc.ClientDriver");
        DriverManager.setLoginTimeout(iConnectTimeout);

        int iMax = Arrays.stream(aiClients).max().getAsInt();
        long t0 = System.nanoTime();
        createTables(aPaths.get(0), iMax);
        System.out.printf(Locale.ROOT, "tables for %d clients created through %s in %.1f s%n", iMax,
                          aPaths.get(0).sName, (System.nanoTime() - t0) / 1e9);

        List<Run> aRuns = new ArrayList<>();
        PrintWriter tsv = sTsv == null ? null : new PrintWriter(Files.newBufferedWriter(Paths.get(sTsv)));
        if (tsv != null)
            tsv.println("clients\tround\tpath\tstatus\tstatements\tseconds\tper_s\tp50_us\tp99_us\tkey_p50_us"
                        + "\trange_p50_us\tinserted\tread_back\tthreads_idle\tthreads_busy\trss_idle_kB\trss_busy_kB\tcpu\ttrace_bytes"
                        + "\tsyscalls\tscrapes\twhy");
        boolean bBad = false;
        for (int iClients : aiClients) {
            for (Path p : aPaths)
                p.sMissing = null;
            /* The rounds, then the one that counts system calls. */
            for (int r = 0; r < iRounds + (sCounter != null ? 1 : 0); ++r) {
                boolean bCount = r == iRounds;
                /* Each round starts one path further on: none is always first. */
                for (int k = 0; k < aPaths.size(); ++k) {
                    Path p = aPaths.get((k + r) % aPaths.size());
                    if (p.sMissing != null || (bCount && p.iPid <= 0))
                        continue;
                    if (p.iPid > 0 && !Files.exists(Paths.get("/proc/" + p.iPid))) {
                        System.out.println("RelayLoad: FAILED: the gateway of " + p.sName + " (pid " + p.iPid
                                           + ") has ended");
                        System.exit(1);
                    }
                    Run run = runOnce(p, iClients, r + 1, bCount);
                    aRuns.add(run);
                    report(run);
                    if (tsv != null) {
                        tsv.println(tsvLine(run));
                        tsv.flush();
                    }
                    if (run.sStatus.equals("unserved")) {
                        p.sMissing = run.sWhy;
                        if (bStrict)
                            bBad = true;
                    } else if (!run.sStatus.equals("ok"))
                        bBad = true;
                }
            }
            for (Path p : aPaths)
                if (p.sMissing != null)
                    missing.add(new String[] {Integer.toString(iClients), p.sName, p.sMissing});
        }
        if (tsv != null)
            tsv.close();
        if (sMd != null)
            Files.write(Paths.get(sMd), markdown(aPaths, aiClients, aRuns).getBytes(StandardCharsets.UTF_8));
        if (sTlsMd != null)
            Files.write(Paths.get(sTlsMd), tlsMarkdown(aPaths, aiClients, aRuns).getBytes(StandardCharsets.UTF_8));
        System.out.println(bBad ? "RelayLoad: FAILED (see the lines above)" : "RelayLoad: every run read back what it wrote");
        System.exit(bBad ? 1 : 0);
    }

    static final List<String[]> missing = new ArrayList<>();

    static String url(Path p, int iClient, boolean bCreate) {
        return "jdbc:derby://127.0.0.1:" + p.iPort + "/" + sDb + ";user=c" + iClient + (bCreate ? ";create=true" : "")
            + (p.bTls ? ";ssl=basic" : "");
    }

    /** Every client's table, made once through the first path (straight to the server). */
    static void createTables(Path p, int iMax) throws Exception {
        DriverManager.getConnection(url(p, 0, true)).close();
        int iThreads = Math.min(8, iMax);
        Thread[] aT = new Thread[iThreads];
        final Exception[] aErr = new Exception[1];
        for (int t = 0; t < iThreads; ++t) {
            final int t0 = t;
            aT[t] = new Thread(() -> {
                try {
                    for (int i = 1 + t0; i <= iMax; i += iThreads) {
                        try (Connection c = DriverManager.getConnection(url(p, i, false));
                             Statement s = c.createStatement()) {
                            s.executeUpdate("create table t (id int primary key, name varchar(100) not null,"
                                            + " amount decimal(9,2) not null)");
                        }
                    }
                } catch (Exception e) {
                    synchronized (aErr) {
                        aErr[0] = e;
                    }
                }
            });
            aT[t].start();
        }
        for (Thread t : aT)
            t.join();
        if (aErr[0] != null)
            throw aErr[0];
    }

    static String name(int iClient, int iKey) {
        String s = "c" + iClient + " row " + iKey + " ";
        int iOff = iKey % 40; /* rows differ in more than their keys */
        return s + PATTERN.substring(iOff, iOff + 80 - s.length());
    }

    static BigDecimal amount(int iClient, int iKey) {
        return BigDecimal.valueOf((iKey * 7919L + iClient) % 100000000L, 2);
    }

    /** A growing array of statement times in nanoseconds. */
    static final class Times {
        long[] a = new long[1024];
        int n;

        void add(long l) {
            if (n == a.length)
                a = Arrays.copyOf(a, 2 * n);
            a[n++] = l;
        }
    }

    static final class Client extends Thread {
        final Path p;
        final int iClient;
        final CountDownLatch connected, go;
        final Shared sh;
        final Times key = new Times(), ins = new Times(), range = new Times();
        long lInserted, lReadBack, lExecuted;
        String sWrong, sFailure;
        boolean bConnected;

        Client(Path p, int iClient, CountDownLatch connected, CountDownLatch go, Shared sh) {
            this.p = p;
            this.iClient = iClient;
            this.connected = connected;
            this.go = go;
            this.sh = sh;
            setDaemon(true);
        }

        @Override
        public void run() {
            Connection c = null;
            try {
                try {
                    c = DriverManager.getConnection(url(p, iClient, false));
                    try (Statement s = c.createStatement()) {
                        s.executeUpdate("truncate table t");
                    }
                    bConnected = true;
                } finally {
                    connected.countDown();
                }
                PreparedStatement psIns = c.prepareStatement("insert into t (id, name, amount) values (?, ?, ?)");
                PreparedStatement psKey = c.prepareStatement("select name, amount from t where id = ?");
                PreparedStatement psRange = c.prepareStatement(
                    "select id, name, amount from t where id between ? and ? order by id");
                if (!go.await(iConnectTimeout + 120, TimeUnit.SECONDS) || sh.bAbort)
                    return;
                int k = 0;
                for (;;) {
                    long tNow = System.nanoTime();
                    if (tNow >= sh.tEnd)
                        break;
                    boolean bRecord = tNow >= sh.tMeasure;
                    ++k;
                    psIns.setInt(1, k);
                    psIns.setString(2, name(iClient, k));
                    psIns.setBigDecimal(3, amount(iClient, k));
                    long t1 = System.nanoTime();
                    if (psIns.executeUpdate() != 1)
                        throw new IllegalStateException("an insert of key " + k + " counted other than 1 row");
                    long t2 = System.nanoTime();
                    ++lInserted;
                    psKey.setInt(1, k);
                    try (ResultSet rs = psKey.executeQuery()) {
                        if (!rs.next())
                            wrong("key " + k + " not found");
                        else
                            check(k, rs.getString(1), rs.getBigDecimal(2));
                        if (rs.next())
                            wrong("key " + k + " found twice");
                    }
                    long t3 = System.nanoTime();
                    ++lReadBack;
                    lExecuted += 2;
                    sh.done.add(2);
                    if (bRecord) {
                        ins.add(t2 - t1);
                        key.add(t3 - t2);
                    }
                    if (k % RANGE_EVERY == 0 && k >= RANGE) {
                        int iFrom = k - RANGE + 1;
                        psRange.setInt(1, iFrom);
                        psRange.setInt(2, k);
                        int iNext = iFrom;
                        try (ResultSet rs = psRange.executeQuery()) {
                            while (rs.next()) {
                                int id = rs.getInt(1);
                                if (id != iNext)
                                    wrong("the range from " + iFrom + " has key " + id + " for " + iNext);
                                check(id, rs.getString(2), rs.getBigDecimal(3));
                                ++iNext;
                            }
                        }
                        if (iNext != k + 1)
                            wrong("the range from " + iFrom + " to " + k + " ended at " + (iNext - 1));
                        if (bRecord)
                            range.add(System.nanoTime() - t3);
                        lReadBack += RANGE;
                        ++lExecuted;
                        sh.done.increment();
                    }
                }
                try (Statement s = c.createStatement();
                     ResultSet rs = s.executeQuery("select count(*), sum(cast(id as bigint)) from t")) {
                    rs.next();
                    long lCount = rs.getLong(1), lSum = rs.getLong(2);
                    if (lCount != lInserted || lSum != lInserted * (lInserted + 1) / 2)
                        wrong("the table has " + lCount + " rows (key sum " + lSum + ") after " + lInserted + " inserts");
                }
                psIns.close();
                psKey.close();
                psRange.close();
            } catch (Exception e) {
                sFailure = e.toString();
            } finally {
                if (c != null) {
                    try {
                        c.close();
                    } catch (SQLException e) {
                        if (sFailure == null)
                            sFailure = "close: " + e;
                    }
                }
            }
        }

        void check(int iKey, String sName, BigDecimal bdAmount) {
            if (!name(iClient, iKey).equals(sName) || amount(iClient, iKey).compareTo(bdAmount) != 0)
                wrong("key " + iKey + " read back as (" + sName + ", " + bdAmount + ")");
        }

        void wrong(String s) {
            if (sWrong == null)
                sWrong = "client " + iClient + ": " + s;
        }
    }

    static final class Shared {
        volatile long tMeasure, tEnd;
        volatile boolean bAbort;
        final LongAdder done = new LongAdder(); /* statements, all clients, from the start */
    }

    /** User and system CPU time of a process in clock ticks, or -1 when it cannot be read. */
    static long cpuTicks(int iPid) {
        if (iPid <= 0)
            return -1;
        try {
            String s = new String(Files.readAllBytes(Paths.get("/proc/" + iPid + "/stat")), StandardCharsets.US_ASCII);
            /* the fields after the command name, which may hold blanks: state is the first */
            String[] a = s.substring(s.lastIndexOf(')') + 2).trim().split(" ");
            return Long.parseLong(a[11]) + Long.parseLong(a[12]);
        } catch (IOException | RuntimeException e) {
            return -1;
        }
    }

    static final double TICKS_PER_SECOND = 100; /* USER_HZ on Linux */

    static void sleepUntil(long tWhen) throws InterruptedException {
        long lLeft;
        while ((lLeft = tWhen - System.nanoTime()) > 0)
            Thread.sleep(Math.max(1, lLeft / 1_000_000));
    }

    /** The size of the path's trace file, or -1 for none. */
    static long traceSize(Path p) {
        if (p.sTraceFile == null)
            return -1;
        try {
            return Files.size(Paths.get(p.sTraceFile));
        } catch (IOException e) {
            return -1;
        }
    }

    /** Threads and VmRSS (kB) of a process, or -1 each when it cannot be read. */
    static long[] status(int iPid) {
        long[] a = {-1, -1};
        if (iPid <= 0)
            return a;
        try {
            for (String s : Files.readAllLines(Paths.get("/proc/" + iPid + "/status"))) {
                if (s.startsWith("Threads:"))
                    a[0] = Long.parseLong(s.substring(8).trim());
                else if (s.startsWith("VmRSS:"))
                    a[1] = Long.parseLong(s.substring(6).trim().split("\\s+")[0]);
            }
        } catch (IOException | NumberFormatException e) {
            /* left at -1: reported as not measured */
        }
        return a;
    }

    /**
     * A count of one process's system calls, all its threads, from start's
     * return to halt's: perf counting the raw_syscalls:sys_enter tracepoint,
     * switched on and off through its control descriptors (its stdin and
     * stdout), or strace -f -c attached to every thread and then sent SIGINT;
     * total() has the figure once the tool has written it.
     */
    static final class SyscallCount {
        static final String EOF = "\0";
        final BlockingQueue<String> lines = new LinkedBlockingQueue<>();
        final List<String> aLast = new ArrayList<>();
        boolean bPerf;
        File out;
        Process proc;
        PrintWriter ctl;
        String sError; /* why nothing is counted, or null */

        static SyscallCount start(String sTool, int iPid) {
            SyscallCount sc = new SyscallCount();
            sc.bPerf = sTool.equals("perf");
            try {
                sc.out = File.createTempFile("relayload-", ".syscalls");
                String sOut = sc.out.getPath(), sPid = Integer.toString(iPid);
                List<String> cmd = sc.bPerf
                    ? Arrays.asList("perf", "stat", "-e", "raw_syscalls:sys_enter", "-x", ",", "-D", "-1", "--control",
                                    "fd:0,1", "-o", sOut, "-p", sPid)
                    : Arrays.asList("strace", "-f", "-c", "-o", sOut, "-p", sPid);
                sc.proc = new ProcessBuilder(cmd).redirectErrorStream(true).start();
            } catch (IOException e) {
                sc.sError = sTool + ": " + e.getMessage();
                if (sc.out != null)
                    sc.out.delete();
                return sc;
            }
            Thread t = new Thread(() -> {
                try (BufferedReader r =
                         new BufferedReader(new InputStreamReader(sc.proc.getInputStream(), StandardCharsets.UTF_8))) {
                    for (String s; (s = r.readLine()) != null;)
                        sc.lines.add(s);
                } catch (IOException e) {
                    /* as its end */
                }
                sc.lines.add(EOF);
            });
            t.setDaemon(true);
            t.start();
            sc.ctl = new PrintWriter(sc.proc.getOutputStream(), true);
            /* perf acknowledges "enable" once it counts; strace says it has
               attached once it has every thread */
            if (sc.bPerf)
                sc.ctl.println("enable");
            if (!sc.await(sc.bPerf ? "ack" : " attached")) {
                sc.interrupt();
                sc.finish();
                sc.sError = sTool + " did not start counting: " + String.join(" / ", sc.aLast);
            }
            return sc;
        }

        /** Until a line of the tool's that holds s; false when it ends or after 30 s. */
        boolean await(String s) {
            long tLimit = System.nanoTime() + 30_000_000_000L;
            try {
                for (;;) {
                    String sLine = lines.poll(Math.max(1, tLimit - System.nanoTime()), TimeUnit.NANOSECONDS);
                    if (sLine == null || sLine.equals(EOF))
                        return false;
                    aLast.add(sLine);
                    if (aLast.size() > 3)
                        aLast.remove(0);
                    if (sLine.contains(s))
                        return true;
                }
            } catch (InterruptedException e) {
                return false;
            }
        }

        /** SIGINT to the tool: it stops counting and writes its figures. */
        void interrupt() {
            try {
                new ProcessBuilder("kill", "-INT", Long.toString(proc.pid())).start().waitFor();
            } catch (IOException | InterruptedException e) {
                proc.destroyForcibly();
            }
        }

        /** Until the tool has ended, killed when it takes more than 30 s. */
        void finish() {
            try {
                if (!proc.waitFor(30, TimeUnit.SECONDS))
                    proc.destroyForcibly().waitFor();
            } catch (InterruptedException e) {
                proc.destroyForcibly();
            }
        }

        /** The count ended: perf switched off, or strace told to detach. */
        void halt() {
            if (sError != null)
                return;
            if (!bPerf) {
                interrupt();
                return;
            }
            ctl.println("disable");
            if (!await("ack"))
                sError = "perf did not acknowledge its disable";
        }

        /** The system calls counted, or -1 with the reason in sError. */
        long total() {
            if (proc != null && proc.isAlive()) {
                if (bPerf)
                    interrupt();
                finish();
            }
            long lCount = -1;
            /* perf: "COUNT,,raw_syscalls:sys_enter,...";
               strace: "100.00 SECONDS USECS/CALL CALLS [ERRORS] total" */
            if (sError == null) {
                try {
                    for (String s : Files.readAllLines(out.toPath())) {
                        String[] a = bPerf ? s.split(",") : s.trim().split("\\s+");
                        if (bPerf && a.length > 2 && a[2].equals("raw_syscalls:sys_enter") && a[0].matches("[0-9]+"))
                            lCount = Long.parseLong(a[0]);
                        else if (!bPerf && a.length >= 5 && a[a.length - 1].equals("total") && a[3].matches("[0-9]+"))
                            lCount = Long.parseLong(a[3]);
                    }
                } catch (IOException e) {
                    sError = e.toString();
                }
            }
            if (out != null)
                out.delete();
            if (lCount < 0 && sError == null)
                sError = "no count in what " + (bPerf ? "perf" : "strace") + " wrote";
            return sError == null ? lCount : -1;
        }
    }

    /**
     * The metrics of one gateway fetched once a second, from start until
     * tLimit or halt, whichever comes first: the first at once, each next
     * one a second after the previous one was due, so that a slow answer
     * delays no later one but its own.  A fetch that fails, answers other
     * than 200 or answers nothing is the scraper's last: sError holds it.
     */
    static final class Scraper extends Thread {
        final URL url;
        final long tLimit;
        final CountDownLatch halted = new CountDownLatch(1);
        volatile long lScrapes, lLastBytes = -1;
        volatile String sError;

        Scraper(URL url, long tLimit) {
            this.url = url;
            this.tLimit = tLimit;
            setDaemon(true);
        }

        @Override
        public void run() {
            try {
                for (long tDue = System.nanoTime(); tDue < tLimit; tDue += 1_000_000_000L) {
                    if (halted.await(Math.max(0, tDue - System.nanoTime()), TimeUnit.NANOSECONDS))
                        return;
                    String s = scrape();
                    if (s != null) {
                        sError = "fetch " + (lScrapes + 1) + " of " + url + ": " + s;
                        return;
                    }
                    ++lScrapes;
                }
            } catch (InterruptedException e) {
                sError = "interrupted";
            }
        }

        /** One GET, its body read to the end; null when it is a 200 with a body, else what it was. */
        String scrape() {
            HttpURLConnection c = null;
            try {
                /* straight to the gateway's loopback address, whatever the JVM's proxies */
                c = (HttpURLConnection)url.openConnection(Proxy.NO_PROXY);
                c.setConnectTimeout(5000);
                c.setReadTimeout(5000);
                int iCode = c.getResponseCode();
                if (iCode != 200)
                    return "status " + iCode;
                long lBytes = 0;
                byte[] ab = new byte[16384];
                try (InputStream in = c.getInputStream()) {
                    for (int n; (n = in.read(ab)) > 0;)
                        lBytes += n;
                }
                if (lBytes == 0)
                    return "an empty body";
                lLastBytes = lBytes;
                return null;
            } catch (IOException e) {
                if (c != null)
                    c.disconnect();
                return e.toString();
            }
        }

        /** Stops the fetches and waits for the one under way. */
        void halt() throws InterruptedException {
            halted.countDown();
            join(15000);
            if (isAlive() && sError == null)
                sError = "a fetch still under way 15 s after the end";
        }
    }

    /** The path's metrics fetched once a second until tLimit; null for a path without. */
    static Scraper scrape(Path p, long tLimit) {
        if (p.urlMetrics == null)
            return null;
        Scraper s = new Scraper(p.urlMetrics, tLimit);
        s.start();
        return s;
    }

    static Run runOnce(Path p, int iClients, int iRound, boolean bCount) throws InterruptedException {
        Run run = new Run();
        run.sPath = p.sName;
        run.iClients = iClients;
        run.iRound = iRound;
        run.bCounted = bCount;
        /* What the previous run's connections left behind has settled. */
        Thread.sleep(300);
        long lTrace0 = traceSize(p);
        long[] idle = status(p.iPid);
        run.lThreadsIdle = idle[0];
        run.lRssIdle = idle[1];

        CountDownLatch connected = new CountDownLatch(iClients), go = new CountDownLatch(1);
        Shared sh = new Shared();
        Client[] aC = new Client[iClients];
        for (int i = 0; i < iClients; ++i) {
            aC[i] = new Client(p, i + 1, connected, go, sh);
            aC[i].start();
        }
        boolean bAll = connected.await(iConnectTimeout + 60, TimeUnit.SECONDS);
        int iUp = 0;
        for (Client c : aC)
            iUp += c.bConnected ? 1 : 0;
        if (!bAll || iUp < iClients) {
            run.sStatus = "unserved";
            run.sWhy = iUp + " of " + iClients + " clients connected within " + iConnectTimeout + " s";
            for (Client c : aC)
                if (c.sFailure != null) {
                    run.sWhy += " (" + c.sFailure + ")";
                    break;
                }
            sh.bAbort = true;
            go.countDown();
            for (Client c : aC)
                c.join(30000);
            return run;
        }
        long[] busy = status(p.iPid);
        run.lThreadsBusy = busy[0];
        run.lRssBusy = busy[1];

        long tStart = System.nanoTime();
        double dSecs = bCount ? dCountSeconds : dSeconds;
        sh.tMeasure = tStart + (long)(dWarmup * 1e9);
        /* A count's clients go on until the tool has stopped counting: what
           they do at their end is not counted. */
        sh.tEnd = bCount ? Long.MAX_VALUE : sh.tMeasure + (long)(dSecs * 1e9);
        go.countDown();
        sleepUntil(sh.tMeasure);
        long lDone0 = 0, lDone1 = 0;
        Scraper scraper = null;
        if (bCount) {
            SyscallCount count = SyscallCount.start(sCounter, p.iPid);
            lDone0 = sh.done.sum();
            sh.tMeasure = System.nanoTime();
            scraper = scrape(p, sh.tMeasure + (long)(dSecs * 1e9));
            sleepUntil(sh.tMeasure + (long)(dSecs * 1e9));
            count.halt();
            lDone1 = sh.done.sum();
            sh.tEnd = System.nanoTime();
            dSecs = (sh.tEnd - sh.tMeasure) / 1e9;
            run.lSyscalls = count.total();
            if (count.sError != null)
                System.out.println("RelayLoad: the system calls of " + p.sName + " are not counted: " + count.sError);
        } else {
            scraper = scrape(p, sh.tEnd);
            long lTicks0 = cpuTicks(p.iPid);
            sleepUntil(sh.tEnd);
            long lTicks1 = cpuTicks(p.iPid);
            if (lTicks0 >= 0 && lTicks1 >= 0)
                run.dCpu = (lTicks1 - lTicks0) / TICKS_PER_SECOND / dSecs;
        }
        if (scraper != null) {
            scraper.halt();
            run.lScrapes = scraper.lScrapes;
            run.lScrapeBytes = scraper.lLastBytes;
        }
        long tLimit = sh.tEnd + 60_000_000_000L;
        for (Client c : aC) {
            long lLeft = (tLimit - System.nanoTime()) / 1_000_000;
            c.join(Math.max(1, lLeft));
        }
        run.dSeconds = dSecs;
        long lTrace1 = traceSize(p);
        if (lTrace0 >= 0 && lTrace1 >= 0) {
            run.lTraceBytes = lTrace1 - lTrace0;
            try (RandomAccessFile f = new RandomAccessFile(p.sTraceFile, "rw")) {
                f.setLength(0);
            } catch (IOException e) {
                /* the trace keeps growing: only the disk's concern */
            }
        }
        Times all = new Times(), key = new Times(), range = new Times();
        for (Client c : aC) {
            if (c.isAlive()) {
                run.sStatus = "failed";
                run.sWhy = "client " + c.iClient + " still running 60 s after the end";
                return run;
            }
            if (c.sFailure != null && run.sStatus.equals("ok")) {
                run.sStatus = "failed";
                run.sWhy = "client " + c.iClient + ": " + c.sFailure;
            }
            if (c.sWrong != null && !run.sStatus.equals("wrong")) {
                run.sStatus = "wrong";
                run.sWhy = c.sWrong;
            }
            for (Times t : new Times[] {c.ins, c.key, c.range})
                for (int i = 0; i < t.n; ++i)
                    all.add(t.a[i]);
            for (int i = 0; i < c.key.n; ++i)
                key.add(c.key.a[i]);
            for (int i = 0; i < c.range.n; ++i)
                range.add(c.range.a[i]);
            run.lInserted += c.lInserted;
            run.lReadBack += c.lReadBack;
            run.lExecuted += c.lExecuted;
        }
        if (run.sStatus.equals("ok") && all.n == 0) {
            run.sStatus = "failed";
            run.sWhy = "no statement in the measured time";
        }
        if (scraper != null && run.sStatus.equals("ok") && (scraper.sError != null || run.lScrapes == 0)) {
            run.sStatus = "failed";
            run.sWhy = "metrics: " + (scraper.sError != null ? scraper.sError : "not fetched in the measured time");
        }
        /* a count's statements are those of the tool's window */
        run.lStatements = bCount ? lDone1 - lDone0 : all.n;
        run.dRate = run.lStatements / dSecs;
        run.dP50 = quantile(all, 0.50);
        run.dP99 = quantile(all, 0.99);
        run.dKeyP50 = quantile(key, 0.50);
        run.dRangeP50 = quantile(range, 0.50);
        return run;
    }

    /** The q-quantile of the times, in microseconds; NaN for none. */
    static double quantile(Times t, double q) {
        if (t.n == 0)
            return Double.NaN;
        long[] a = Arrays.copyOf(t.a, t.n);
        Arrays.sort(a);
        int i = (int)Math.ceil(q * a.length) - 1;
        return a[Math.max(0, i)] / 1000.0;
    }

    static String round(Run r) {
        return r.bCounted ? "sys" : Integer.toString(r.iRound);
    }

    static void report(Run r) {
        String sCount = !r.bCounted ? ""
                        : r.lSyscalls < 0 || r.lStatements <= 0
                        ? " system calls not counted"
                        : String.format(Locale.ROOT, " system calls %d, %.1f a statement (%s)", r.lSyscalls,
                                        r.lSyscalls / (double)r.lStatements, sCounter);
        System.out.printf(Locale.ROOT,
                          "%3d clients round %-3s %-13s %-8s %9.0f stmt/s p50 %8.1f us p99 %9.1f us range p50 %8.1f us"
                          + " inserted %d read back %d%s%s%s%n",
                          r.iClients, round(r), r.sPath, r.sStatus, r.dRate, r.dP50, r.dP99, r.dRangeP50, r.lInserted,
                          r.lReadBack, sCount,
                          r.lScrapes < 0 ? ""
                          : String.format(Locale.ROOT, " metrics fetches %d%s", r.lScrapes,
                                          r.lScrapeBytes < 0 ? "" : " (the last " + r.lScrapeBytes + " bytes)"),
                          r.sWhy.isEmpty() ? "" : ": " + r.sWhy);
    }

    static String tsvLine(Run r) {
        return String.format(Locale.ROOT,
                             "%d\t%s\t%s\t%s\t%d\t%.3f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%d\t%d\t%d\t%d\t%d\t%d\t%.3f\t%d\t%d\t%d\t%s",
                             r.iClients, round(r), r.sPath, r.sStatus, r.lStatements, r.dSeconds, r.dRate, r.dP50,
                             r.dP99, r.dKeyP50, r.dRangeP50, r.lInserted, r.lReadBack, r.lThreadsIdle,
                             r.lThreadsBusy, r.lRssIdle, r.lRssBusy, r.dCpu, r.lTraceBytes, r.lSyscalls,
                             r.lScrapes, r.sWhy.replace('\t', ' '));
    }

    static double median(List<Double> a) {
        if (a.isEmpty())
            return Double.NaN;
        double[] d = a.stream().mapToDouble(Double::doubleValue).sorted().toArray();
        int n = d.length;
        return n % 2 == 1 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) / 2;
    }

    interface Field {
        double get(Run r);
    }

    static double medianOf(List<Run> aRuns, Field f) {
        List<Double> a = new ArrayList<>();
        for (Run r : aRuns) {
            double d = f.get(r);
            if (!Double.isNaN(d))
                a.add(d);
        }
        return median(a);
    }

    static String fmt(String sFmt, double d) {
        return Double.isNaN(d) ? "n/a" : String.format(Locale.ROOT, sFmt, d);
    }

    /** The tables of RESULTS.md: medians over the rounds, per client count. */
    static String markdown(List<Path> aPaths, int[] aiClients, List<Run> aRuns) {
        StringBuilder sb = new StringBuilder();
        String sBase = aPaths.get(0).sName;
        List<String> aGoals = new ArrayList<>(), aMetrics = new ArrayList<>();
        for (int iClients : aiClients) {
            sb.append(String.format(Locale.ROOT, "### %d client%s%n%n", iClients, iClients == 1 ? "" : "s"));
            sb.append("| path | rounds ok | statements/s | vs ").append(sBase)
              .append(" | p50 µs | p50 vs ").append(sBase)
              .append(" | p99 µs | CPU µs per statement | system calls per statement | key select p50 µs")
              .append(" | 300-row select p50 µs | throughput spread |\n");
            sb.append("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
            double dBaseRate = Double.NaN, dBaseP50 = Double.NaN;
            double[] aRate = new double[aPaths.size()], aP50 = new double[aPaths.size()];
            for (int k = 0; k < aPaths.size(); ++k) {
                Path p = aPaths.get(k);
                List<Run> aOk = new ArrayList<>(), aCounted = new ArrayList<>();
                int iTried = 0;
                String sNot = null;
                for (Run r : aRuns) {
                    if (r.iClients != iClients || !r.sPath.equals(p.sName))
                        continue;
                    if (r.bCounted) {
                        if (r.sStatus.equals("ok") && r.lSyscalls >= 0 && r.lStatements > 0)
                            aCounted.add(r);
                        continue;
                    }
                    ++iTried;
                    if (r.sStatus.equals("ok"))
                        aOk.add(r);
                    else if (sNot == null)
                        sNot = r.sStatus + ": " + r.sWhy;
                }
                double dRate = medianOf(aOk, r -> r.dRate), dP50 = medianOf(aOk, r -> r.dP50);
                aRate[k] = dRate;
                aP50[k] = dP50;
                if (k == 0) {
                    dBaseRate = dRate;
                    dBaseP50 = dP50;
                }
                if (aOk.isEmpty()) {
                    sb.append("| ").append(p.sName).append(" | 0 of ").append(iTried)
                      .append(" | missing: ").append(sNot == null ? "not run" : sNot.replace('|', '/'))
                      .append(" | | | | | | | | | |\n");
                    continue;
                }
                double dLow = Double.MAX_VALUE, dHigh = 0;
                List<Run> aCpu = new ArrayList<>();
                for (Run r : aOk) {
                    dLow = Math.min(dLow, r.dRate);
                    dHigh = Math.max(dHigh, r.dRate);
                    if (r.dCpu >= 0)
                        aCpu.add(r);
                }
                /* no process of its own (direct): nothing to show */
                String sCpu = p.iPid <= 0 ? "" : fmt("%.1f", medianOf(aCpu, r -> r.dCpu * 1e6 / r.dRate));
                String sCalls = p.iPid <= 0 ? ""
                                : fmt("%.1f", medianOf(aCounted, r -> r.lSyscalls / (double)r.lStatements));
                sb.append(String.format(Locale.ROOT, "| %s | %d of %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |%n",
                                        p.sName, aOk.size(), iTried, fmt("%.0f", dRate), fmt("%.3f", dRate / dBaseRate),
                                        fmt("%.0f", dP50), fmt("%.3f", dP50 / dBaseP50),
                                        fmt("%.0f", medianOf(aOk, r -> r.dP99)), sCpu, sCalls,
                                        fmt("%.0f", medianOf(aOk, r -> r.dKeyP50)),
                                        fmt("%.0f", medianOf(aOk, r -> r.dRangeP50)),
                                        fmt("%.0f %%", 100 * (dHigh - dLow) / dRate)));
            }
            sb.append("\n| ratio of the medians | throughput | p50 |\n|---|---|---|\n");
            for (String[] a : new String[][] {{"relay", "forwarder"}, {"relay+trace", "relay"}, {"relay+metrics", "relay"},
                                              {"haproxy", "forwarder"}, {"relay+tls", "relay"}, {"haproxy+tls", "haproxy"},
                                              {"relay+tls", "haproxy+tls"}}) {
                int i = index(aPaths, a[0]), j = index(aPaths, a[1]);
                if (i >= 0 && j >= 0)
                    sb.append(String.format(Locale.ROOT, "| %s / %s | %s | %s |%n", a[0], a[1],
                                            fmt("%.3f", aRate[i] / aRate[j]), fmt("%.3f", aP50[i] / aP50[j])));
            }
            sb.append("\n| path | threads idle | threads with ").append(iClients)
              .append(" connected | RSS idle MiB | RSS with ").append(iClients)
              .append(" connected MiB | RSS per connection KiB, first round | RSS per connection KiB |")
              .append(" CPU (cores) |\n")
              .append("|---|---|---|---|---|---|---|---|\n");
            for (Path p : aPaths) {
                if (p.iPid <= 0)
                    continue;
                List<Run> aOk = new ArrayList<>();
                for (Run r : aRuns)
                    if (r.iClients == iClients && r.sPath.equals(p.sName) && !r.bCounted && r.lRssBusy >= 0
                        && r.lRssIdle >= 0)
                        aOk.add(r);
                if (aOk.isEmpty()) {
                    sb.append("| ").append(p.sName).append(" | n/a | n/a | n/a | n/a | n/a | n/a | n/a |\n");
                    continue;
                }
                List<Run> aServed = new ArrayList<>();
                for (Run r : aOk)
                    if (r.sStatus.equals("ok") && r.dCpu >= 0)
                        aServed.add(r);
                final Run first = aOk.get(0); /* runs are listed in the order they ran */
                sb.append(String.format(Locale.ROOT, "| %s | %s | %s | %s | %s | %s | %s | %s |%n", p.sName,
                                        fmt("%.0f", medianOf(aOk, r -> r.lThreadsIdle)),
                                        fmt("%.0f", medianOf(aOk, r -> r.lThreadsBusy)),
                                        fmt("%.1f", medianOf(aOk, r -> r.lRssIdle / 1024.0)),
                                        fmt("%.1f", medianOf(aOk, r -> r.lRssBusy / 1024.0)),
                                        fmt("%.1f", (first.lRssBusy - first.lRssIdle) / (double)iClients),
                                        fmt("%.1f", medianOf(aOk, r -> (r.lRssBusy - r.lRssIdle) / (double)iClients)),
                                        fmt("%.2f", medianOf(aServed, r -> r.dCpu))));
            }
            for (Path p : aPaths) {
                List<Run> aTraced = new ArrayList<>();
                for (Run r : aRuns)
                    if (r.iClients == iClients && r.sPath.equals(p.sName) && !r.bCounted && r.sStatus.equals("ok")
                        && r.lTraceBytes >= 0 && r.lExecuted > 0)
                        aTraced.add(r);
                if (!aTraced.isEmpty())
                    sb.append(String.format(Locale.ROOT, "%nTrace of %s: %s bytes a statement, %s MiB a second%n",
                                            p.sName, fmt("%.0f", medianOf(aTraced, r -> r.lTraceBytes / (double)r.lExecuted)),
                                            fmt("%.1f", medianOf(aTraced, r -> r.lTraceBytes / (dWarmup + dSeconds) / 1048576.0))));
            }
            for (Path p : aPaths) {
                if (p.urlMetrics == null)
                    continue;
                String sScrapes = scrapes(aRuns, iClients, p.sName);
                int r = index(aPaths, "relay"), m = index(aPaths, p.sName);
                aMetrics.add(String.format(Locale.ROOT, "| %d | %s | %s | %s | %s | %s |%n", iClients,
                                           r < 0 ? "n/a" : fmt("%.0f", aRate[r]), fmt("%.0f", aRate[m]),
                                           r < 0 ? "n/a" : fmt("%.3f", aRate[m] / aRate[r]),
                                           r < 0 ? "n/a" : fmt("%.3f", aP50[m] / aP50[r]),
                                           sScrapes.isEmpty() ? "none" : sScrapes));
            }
            sb.append('\n');
            aGoals.add(goals(aPaths, iClients, aRate, aP50));
        }
        if (!aMetrics.isEmpty()) {
            sb.append("### Metrics scraped each second\n\n")
              .append("| clients | relay statements/s | relay+metrics statements/s | relay+metrics / relay (throughput)")
              .append(" | relay+metrics / relay (p50) | metrics fetches, round by round |\n")
              .append("|---|---|---|---|---|---|\n");
            for (String s : aMetrics)
                sb.append(s);
            sb.append('\n');
        }
        sb.append("### Goals, as measured\n\n");
        for (String s : aGoals)
            sb.append(s);
        if (!missing.isEmpty()) {
            sb.append("\n### Missing figures\n\n");
            for (String[] a : missing)
                sb.append("- ").append(a[0]).append(" clients, ").append(a[1]).append(": ").append(a[2]).append('\n');
        }
        return sb.toString();
    }

    /** A path's timed runs at a client count that were served and read back what they wrote. */
    static List<Run> served(List<Run> aRuns, int iClients, String sPath) {
        List<Run> a = new ArrayList<>();
        for (Run r : aRuns)
            if (r.iClients == iClients && r.sPath.equals(sPath) && !r.bCounted && r.sStatus.equals("ok"))
                a.add(r);
        return a;
    }

    /**
     * The TLS paths beside their plaintext ones, a table a client count of
     * the medians the main tables hold, then what they come to against
     * the goals: the relay over TLS at least as fast as haproxy over TLS
     * and its p50 no higher at every client count, and TLS keeping at
     * least 85 % of the relay's plaintext throughput at 16 clients.
     */
    static String tlsMarkdown(List<Path> aPaths, int[] aiClients, List<Run> aRuns) {
        String[] asNames = {"relay", "relay+tls", "haproxy", "haproxy+tls"};
        StringBuilder sb = new StringBuilder(), sbGoals = new StringBuilder();
        sb.append("| clients | path | rounds ok | statements/s | p50 µs | p99 µs | CPU µs per statement")
          .append(" | CPU (cores) | throughput spread |\n|---|---|---|---|---|---|---|---|---|\n");
        for (int iClients : aiClients) {
            double[] aRate = new double[asNames.length], aP50 = new double[asNames.length];
            for (int k = 0; k < asNames.length; ++k) {
                aRate[k] = aP50[k] = Double.NaN;
                if (index(aPaths, asNames[k]) < 0)
                    continue;
                List<Run> aOk = served(aRuns, iClients, asNames[k]);
                int iTried = 0;
                for (Run r : aRuns)
                    if (r.iClients == iClients && r.sPath.equals(asNames[k]) && !r.bCounted)
                        ++iTried;
                aRate[k] = medianOf(aOk, r -> r.dRate);
                aP50[k] = medianOf(aOk, r -> r.dP50);
                double dLow = Double.NaN, dHigh = Double.NaN;
                List<Run> aCpu = new ArrayList<>();
                for (Run r : aOk) {
                    dLow = Double.isNaN(dLow) ? r.dRate : Math.min(dLow, r.dRate);
                    dHigh = Double.isNaN(dHigh) ? r.dRate : Math.max(dHigh, r.dRate);
                    if (r.dCpu >= 0)
                        aCpu.add(r);
                }
                sb.append(String.format(Locale.ROOT, "| %d | %s | %d of %d | %s | %s | %s | %s | %s | %s |%n", iClients,
                                        asNames[k], aOk.size(), iTried, fmt("%.0f", aRate[k]), fmt("%.0f", aP50[k]),
                                        fmt("%.0f", medianOf(aOk, r -> r.dP99)),
                                        fmt("%.1f", medianOf(aCpu, r -> r.dCpu * 1e6 / r.dRate)),
                                        fmt("%.2f", medianOf(aCpu, r -> r.dCpu)),
                                        fmt("%.0f %%", 100 * (dHigh - dLow) / aRate[k])));
            }
            double dRH = aRate[1] / aRate[3], dPH = aP50[1] / aP50[3], dTR = aRate[1] / aRate[0];
            sbGoals.append(String.format(Locale.ROOT,
                                         "- %d client%s: relay+tls throughput at least haproxy+tls's: %s; relay+tls p50 at"
                                         + " most haproxy+tls's: %s; relay+tls / relay throughput %s (%s), haproxy+tls /"
                                         + " haproxy %s%n",
                                         iClients, iClients == 1 ? "" : "s", verdict(dRH, 1.0, false),
                                         verdict(dPH, 1.0, true), fmt("%.3f", dTR),
                                         iClients == 16 ? "the goal, at least 0.85: " + verdict(dTR, 0.85, false)
                                                        : "the goal of at least 0.85 is set at 16 clients",
                                         fmt("%.3f", aRate[3] / aRate[2])));
        }
        return sb.append("\n").append(sbGoals).toString();
    }

    /** The path's metrics fetches in each timed round of a client count, in the order they ran. */
    static String scrapes(List<Run> aRuns, int iClients, String sPath) {
        StringBuilder sb = new StringBuilder();
        for (Run r : aRuns)
            if (r.iClients == iClients && r.sPath.equals(sPath) && !r.bCounted && r.lScrapes >= 0)
                sb.append(sb.length() == 0 ? "" : ", ").append(r.lScrapes);
        return sb.toString();
    }

    static int index(List<Path> aPaths, String sName) {
        for (int k = 0; k < aPaths.size(); ++k)
            if (aPaths.get(k).sName.equals(sName))
                return k;
        return -1;
    }

    static String verdict(double dRatio, double dLimit, boolean bAtMost) {
        if (Double.isNaN(dRatio))
            return "not measured";
        boolean bMet = bAtMost ? dRatio <= dLimit : dRatio >= dLimit;
        return String.format(Locale.ROOT, "%s (%.3f)", bMet ? "met" : "NOT met", dRatio);
    }

    /** The goals for one client count, from the paths named direct, relay, relay+trace, relay+metrics and haproxy. */
    static String goals(List<Path> aPaths, int iClients, double[] aRate, double[] aP50) {
        int d = index(aPaths, "direct"), r = index(aPaths, "relay"), t = index(aPaths, "relay+trace"),
            m = index(aPaths, "relay+metrics"), h = index(aPaths, "haproxy");
        double nan = Double.NaN;
        double dRH = r >= 0 && h >= 0 ? aRate[r] / aRate[h] : nan;
        double dPH = r >= 0 && h >= 0 ? aP50[r] / aP50[h] : nan;
        double dPD = r >= 0 && d >= 0 ? aP50[r] / aP50[d] : nan;
        double dTR = r >= 0 && t >= 0 ? aRate[t] / aRate[r] : nan;
        double dMR = r >= 0 && m >= 0 ? aRate[m] / aRate[r] : nan;
        return String.format(Locale.ROOT,
                             "- %d client%s: relay throughput at least haproxy's: %s; relay p50 at most haproxy's: %s;"
                             + " relay p50 within 10%% of direct: %s; trace on keeps at least 90%% of the relay's"
                             + " throughput: %s; metrics on, fetched each second, keep at least 97%% of the relay's"
                             + " throughput: %s%n",
                             iClients, iClients == 1 ? "" : "s", verdict(dRH, 1.0, false), verdict(dPH, 1.0, true),
                             verdict(dPD, 1.10, true), verdict(dTR, 0.90, false), verdict(dMR, 0.97, false));
    }
}
