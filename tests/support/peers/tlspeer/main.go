// A TLS peer for the interop tests, on Go's own crypto/tls (an independent
// record layer, handshake and session-ticket sender).
//
//	tlspeer listen -cert F -key F [-ca F]
//	    Prints "LISTEN host:port" and echoes every connection back until the
//	    client's close_notify or end of stream. With -ca every client must
//	    present a certificate that chains to it.
//	tlspeer dial -addr host:port -ca F -name N [-cert F -key F] [-size B] [-seed S]
//	    Writes B pseudo-random bytes in pieces of varying size while reading
//	    the echo, checks the echo is identical, prints "OK <suite>" and exits
//	    with status 0; any failure prints "ERR <reason>" and exits with 1.
package main

import (
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"time"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: tlspeer listen|dial ...")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "listen":
		listen(os.Args[2:])
	case "dial":
		dial(os.Args[2:])
	default:
		fmt.Fprintln(os.Stderr, "unknown command", os.Args[1])
		os.Exit(2)
	}
}

func fail(format string, args ...interface{}) {
	fmt.Printf("ERR "+format+"\n", args...)
	os.Exit(1)
}

func pool(file string) *x509.CertPool {
	pem, err := os.ReadFile(file)
	if err != nil {
		fail("read %s: %v", file, err)
	}
	p := x509.NewCertPool()
	if !p.AppendCertsFromPEM(pem) {
		fail("no certificate in %s", file)
	}
	return p
}

// The same generator as the C++ tests' pseudo_random_bytes.
func pseudoRandom(n int, seed uint32) []byte {
	out := make([]byte, n)
	x := uint64(seed)*2654435761 + 1
	for i := range out {
		x ^= x << 13
		x ^= x >> 7
		x ^= x << 17
		out[i] = byte(x)
	}
	return out
}

func listen(args []string) {
	fs := flag.NewFlagSet("listen", flag.ExitOnError)
	certFile := fs.String("cert", "", "certificate PEM")
	keyFile := fs.String("key", "", "key PEM")
	caFile := fs.String("ca", "", "require client certificates from this CA")
	fs.Parse(args)

	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fail("load key pair: %v", err)
	}
	cfg := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS13}
	if *caFile != "" {
		cfg.ClientCAs = pool(*caFile)
		cfg.ClientAuth = tls.RequireAndVerifyClientCert
	}
	l, err := tls.Listen("tcp", "127.0.0.1:0", cfg)
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Printf("LISTEN %s\n", l.Addr())
	for {
		c, err := l.Accept()
		if err != nil {
			fail("accept: %v", err)
		}
		go func(c net.Conn) {
			defer c.Close()
			c.SetDeadline(time.Now().Add(60 * time.Second))
			n, err := io.Copy(c, c)
			state := c.(*tls.Conn).ConnectionState()
			fmt.Printf("ECHOED %d suite=%s err=%v\n", n, tls.CipherSuiteName(state.CipherSuite), err)
		}(c)
	}
}

func dial(args []string) {
	fs := flag.NewFlagSet("dial", flag.ExitOnError)
	addr := fs.String("addr", "", "host:port")
	caFile := fs.String("ca", "", "CA PEM")
	name := fs.String("name", "", "server name")
	certFile := fs.String("cert", "", "client certificate PEM")
	keyFile := fs.String("key", "", "client key PEM")
	size := fs.Int("size", 1<<20, "bytes to send")
	seed := fs.Uint("seed", 1, "seed of the data")
	fs.Parse(args)

	cfg := &tls.Config{RootCAs: pool(*caFile), ServerName: *name, MinVersion: tls.VersionTLS13}
	if *certFile != "" {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			fail("load key pair: %v", err)
		}
		cfg.Certificates = []tls.Certificate{cert}
	}
	d := &net.Dialer{Timeout: 10 * time.Second}
	c, err := tls.DialWithDialer(d, "tcp", *addr, cfg)
	if err != nil {
		fail("dial: %v", err)
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(60 * time.Second))
	data := pseudoRandom(*size, uint32(*seed))
	werr := make(chan error, 1)
	go func() {
		// Pieces from one byte to several records, so records of every
		// size and writes that straddle records reach the peer.
		pieces := []int{1, 100, 16384, 16385, 70000, 3, 250000}
		off, i := 0, 0
		for off < len(data) {
			n := pieces[i%len(pieces)]
			i++
			if off+n > len(data) {
				n = len(data) - off
			}
			if _, err := c.Write(data[off : off+n]); err != nil {
				werr <- err
				return
			}
			off += n
		}
		werr <- nil
	}()
	got := make([]byte, len(data))
	if _, err := io.ReadFull(c, got); err != nil {
		fail("read echo: %v", err)
	}
	if err := <-werr; err != nil {
		fail("write: %v", err)
	}
	if !bytes.Equal(got, data) {
		fail("echo differs")
	}
	fmt.Printf("OK %s\n", tls.CipherSuiteName(c.ConnectionState().CipherSuite))
}
