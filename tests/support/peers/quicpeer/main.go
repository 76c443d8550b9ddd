// A QUIC peer for the interop tests, on the independent quic-go library.
//
//	quicpeer listen -cert F -key F [-alpn qrx] [-maxstreams N] [-idle D] [-mode echo|probe]
//	    Prints "LISTEN host:port", accepts connections and serves every
//	    stream: "echo" copies it back and closes its send side at EOF;
//	    "probe" reads to EOF, then writes until the write fails and prints
//	    how the stream ended ("PROBE fin=<bool> stop_sending=<code>").
//	quicpeer dial -addr host:port -ca F -name N [-alpn qrx] [-streams N] [-size B]
//	    Opens N streams, writes B pseudo-random bytes on each, closes the
//	    send side, checks the echo is identical; exit status 0 on success.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: quicpeer listen|dial ...")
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

func listen(args []string) {
	fs := flag.NewFlagSet("listen", flag.ExitOnError)
	addr := fs.String("addr", "127.0.0.1:0", "listen address")
	certFile := fs.String("cert", "", "certificate PEM")
	keyFile := fs.String("key", "", "key PEM")
	alpn := fs.String("alpn", "qrx", "application protocol")
	maxStreams := fs.Int64("maxstreams", 100, "max incoming bidi streams")
	idle := fs.Duration("idle", 30*time.Second, "max idle timeout")
	mode := fs.String("mode", "echo", "echo or probe")
	fs.Parse(args)

	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "load key pair:", err)
		os.Exit(1)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{*alpn}}
	ln, err := quic.ListenAddr(*addr, tlsConf, &quic.Config{MaxIncomingStreams: *maxStreams, MaxIdleTimeout: *idle})
	if err != nil {
		fmt.Fprintln(os.Stderr, "listen:", err)
		os.Exit(1)
	}
	fmt.Printf("LISTEN %s\n", ln.Addr())
	os.Stdout.Sync()
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fmt.Fprintln(os.Stderr, "accept:", err)
			os.Exit(1)
		}
		go serveConn(conn, *mode)
	}
}

func serveConn(conn quic.Connection, mode string) {
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			fmt.Printf("CONN_CLOSED %v\n", err)
			return
		}
		if mode == "probe" {
			go probe(s)
		} else {
			go echo(s)
		}
	}
}

func echo(s quic.Stream) {
	buf := make([]byte, 64*1024)
	for {
		n, err := s.Read(buf)
		if n > 0 {
			if _, werr := s.Write(buf[:n]); werr != nil {
				s.CancelRead(1)
				return
			}
		}
		if err == io.EOF {
			s.Close()
			return
		}
		if err != nil {
			s.CancelWrite(1)
			return
		}
	}
}

// probe reports how our side ended the stream: the FIN shows as a clean
// EOF on reading; STOP_SENDING shows as a StreamError on writing.
func probe(s quic.Stream) {
	_, err := io.Copy(io.Discard, s)
	fin := err == nil
	if err != nil {
		fmt.Printf("READ_ERR %v\n", err)
	}
	deadline := time.Now().Add(5 * time.Second)
	code := "none"
	for time.Now().Before(deadline) {
		if _, werr := s.Write([]byte("x")); werr != nil {
			var se *quic.StreamError
			if errors.As(werr, &se) {
				code = fmt.Sprint(uint64(se.ErrorCode))
			} else {
				code = "other:" + werr.Error()
			}
			break
		}
		time.Sleep(20 * time.Millisecond)
	}
	fmt.Printf("PROBE fin=%v stop_sending=%s\n", fin, code)
	os.Stdout.Sync()
}

func pattern(n int, seed byte) []byte {
	b := make([]byte, n)
	x := uint32(seed) + 1
	for i := range b {
		x ^= x << 13
		x ^= x >> 17
		x ^= x << 5
		b[i] = byte(x)
	}
	return b
}

func dial(args []string) {
	fs := flag.NewFlagSet("dial", flag.ExitOnError)
	addr := fs.String("addr", "", "server address")
	caFile := fs.String("ca", "", "trusted CA PEM")
	name := fs.String("name", "", "server name")
	alpn := fs.String("alpn", "qrx", "application protocol")
	streams := fs.Int("streams", 3, "streams to open")
	size := fs.Int("size", 1<<20, "bytes per stream")
	fs.Parse(args)

	pem, err := os.ReadFile(*caFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "read ca:", err)
		os.Exit(1)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pem)
	tlsConf := &tls.Config{RootCAs: pool, ServerName: *name, NextProtos: []string{*alpn}}
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, *addr, tlsConf, &quic.Config{})
	if err != nil {
		fmt.Fprintln(os.Stderr, "dial:", err)
		os.Exit(1)
	}
	var wg sync.WaitGroup
	errs := make(chan error, *streams)
	for i := 0; i < *streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			s, err := conn.OpenStreamSync(ctx)
			if err != nil {
				errs <- err
				return
			}
			data := pattern(*size, byte(i))
			go func() {
				s.Write(data)
				s.Close()
			}()
			back, err := io.ReadAll(s)
			if err != nil {
				errs <- fmt.Errorf("stream %d: %w", i, err)
				return
			}
			if !bytes.Equal(back, data) {
				errs <- fmt.Errorf("stream %d: echo differs (%d of %d bytes)", i, len(back), len(data))
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	failed := false
	for err := range errs {
		fmt.Fprintln(os.Stderr, err)
		failed = true
	}
	conn.CloseWithError(0, "")
	if failed {
		os.Exit(1)
	}
	fmt.Println("DIAL OK")
}
