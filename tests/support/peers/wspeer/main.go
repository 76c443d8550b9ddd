// A WebSocket peer for the interop tests, on two independent libraries.
//
//	wspeer xnet             golang.org/x/net/websocket server on /~!qrx: every
//	                        message read is echoed back in TEXT frames (bytes
//	                        as they came, UTF-8 or not). Prints "LISTEN host:port".
//	wspeer gorilla          github.com/gorilla/websocket server on /~!qrx
//	                        (default origin check): echoes in BINARY frames.
//	wspeer gorilla-dial -url U -size N
//	wspeer xnet-dial -url U -size N
//	                        Dials U, writes N pseudo-random bytes in messages
//	                        of up to 100000 bytes, reads the echo back and
//	                        compares; exit status 0 when identical.
package main

import (
	"bytes"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"time"

	gorilla "github.com/gorilla/websocket"
	xws "golang.org/x/net/websocket"
)

const path = "/~!qrx"

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: wspeer xnet|gorilla|gorilla-dial|xnet-dial ...")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "xnet":
		serve(xnetHandler())
	case "gorilla":
		serve(gorillaHandler())
	case "gorilla-dial", "xnet-dial":
		dial(os.Args[1], os.Args[2:])
	default:
		fmt.Fprintln(os.Stderr, "unknown command", os.Args[1])
		os.Exit(2)
	}
}

func serve(h http.Handler) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println("LISTEN", ln.Addr().String())
	mux := http.NewServeMux()
	mux.Handle(path, h)
	http.Serve(ln, mux)
}

func xnetHandler() http.Handler {
	return xws.Handler(func(c *xws.Conn) {
		c.PayloadType = xws.TextFrame
		buf := make([]byte, 64*1024)
		for {
			n, err := c.Read(buf)
			if n > 0 {
				if _, werr := c.Write(buf[:n]); werr != nil {
					return
				}
			}
			if err != nil {
				return
			}
		}
	})
}

func gorillaHandler() http.Handler {
	up := gorilla.Upgrader{ReadBufferSize: 64 * 1024, WriteBufferSize: 64 * 1024}
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		c, err := up.Upgrade(w, r, nil)
		if err != nil {
			fmt.Fprintln(os.Stderr, "upgrade:", err)
			return
		}
		defer c.Close()
		for {
			_, msg, err := c.ReadMessage()
			if err != nil {
				return
			}
			if err := c.WriteMessage(gorilla.BinaryMessage, msg); err != nil {
				return
			}
		}
	})
}

func pseudoRandom(n int) []byte {
	b := make([]byte, n)
	x := uint64(88172645463325252)
	for i := range b {
		x ^= x << 13
		x ^= x >> 7
		x ^= x << 17
		b[i] = byte(x)
	}
	return b
}

func dial(mode string, args []string) {
	fs := flag.NewFlagSet(mode, flag.ExitOnError)
	url := fs.String("url", "", "ws:// URL")
	size := fs.Int("size", 1<<20, "bytes to send")
	fs.Parse(args)
	data := pseudoRandom(*size)
	got := make([]byte, 0, len(data))
	deadline := time.Now().Add(60 * time.Second)
	switch mode {
	case "gorilla-dial":
		c, _, err := gorilla.DefaultDialer.Dial(*url, nil)
		if err != nil {
			fmt.Fprintln(os.Stderr, "dial:", err)
			os.Exit(1)
		}
		c.SetReadDeadline(deadline)
		go func() {
			for i := 0; i < len(data); i += 100000 {
				end := min(i+100000, len(data))
				if err := c.WriteMessage(gorilla.BinaryMessage, data[i:end]); err != nil {
					return
				}
			}
		}()
		for len(got) < len(data) {
			_, msg, err := c.ReadMessage()
			if err != nil {
				fmt.Fprintln(os.Stderr, "read:", err)
				os.Exit(1)
			}
			got = append(got, msg...)
		}
		c.WriteMessage(gorilla.CloseMessage, gorilla.FormatCloseMessage(gorilla.CloseNormalClosure, ""))
		// The server answers the close.
		if _, _, err := c.ReadMessage(); !gorilla.IsCloseError(err, gorilla.CloseNormalClosure) {
			fmt.Fprintln(os.Stderr, "close answer:", err)
			os.Exit(1)
		}
	case "xnet-dial":
		c, err := xws.Dial(*url, "", "http://127.0.0.1/")
		if err != nil {
			fmt.Fprintln(os.Stderr, "dial:", err)
			os.Exit(1)
		}
		c.SetReadDeadline(deadline)
		go func() {
			for i := 0; i < len(data); i += 100000 {
				end := min(i+100000, len(data))
				if _, err := c.Write(data[i:end]); err != nil {
					return
				}
			}
		}()
		buf := make([]byte, 64*1024)
		for len(got) < len(data) {
			n, err := c.Read(buf)
			got = append(got, buf[:n]...)
			if err != nil && err != io.EOF {
				fmt.Fprintln(os.Stderr, "read:", err)
				os.Exit(1)
			}
		}
		c.Close()
	}
	if !bytes.Equal(got, data) {
		fmt.Fprintln(os.Stderr, "echo differs")
		os.Exit(1)
	}
	fmt.Println("OK")
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}
