// 繁體中文.
I18N_DICTS['zh-Hant'] = {
  zediz: {
    update: { available: '新版本 {ver} 已推出', open: '取得', dismiss: '關閉' },
    picker: {
      title: '選擇你的虛擬形象', sub: '選擇在房間裡代表你的畫面，之後隨時可以變更。', src_window: '視窗', src_camera: '攝影機',
      src_image: '圖片', src_spout: 'Spout2', image_last: '上次的圖片', image_other: '其他圖片…', later: '稍後',
      spout_applied: '正在顯示 Spout2 傳送端 {name}',
    },
    entry: {
      tagline: '以虛擬形象相聚，一起直播', bg_c1_title: '第一種顏色', bg_c2_title: '第二種顏色', dir_v: '直向', dir_h: '橫向',
      dir_diag_dr: '斜向（往右下）', dir_diag_dl: '斜向（往左下）',
    },
    stream: {
      btn: '直播模式', btn_on: '直播模式中', title: '固定舞台，讓畫布保持乾淨以便直播',
      banner: '直播模式下無法編輯舞台，請先關閉直播模式。', release: '關閉',
      howto: '直播模式已開啟：請在直播軟體中擷取直播畫面。要再次編輯，請按「關閉」。', help_title: '直播模式的用法', fps: '畫面 {fps} fps',
    },
    header: { not_joined: '未進入房間', id_btn_title: '複製房間代碼', share_title: '複製邀請連結', leave_title: '離開房間', lock_title: '鎖定' },
    toast: {
      not_joined: '你還沒有進入房間', code_copied: '已複製房間代碼 {code}', url_copied: '已複製邀請連結', no_camera: '找不到攝影機',
      no_spout: '還沒有 Spout2 傳送端。一旦啟動，你的形象就會出現。', no_clipboard_image: '剪貼簿中沒有圖片',
    },
  },
  camcut: { failed: '背景去背失敗，已關閉' },
  photo: { btn: '拍照', shoot: '拍攝', saved: '已儲存 {name}', empty: '還沒有可儲存的內容', failed: '無法儲存照片' },
  entry: {
    tagline: '以虛擬形象相聚，一起直播', name_label: '名字', name_ph: '顯示名稱（最多 20 字）', title_label: '頭銜',
    title_ph: '頭銜（最多 30 字）', bg_label: '名牌背景', bg_enable: '使用背景', bg_grad: '漸層', create_btn: '建立房間',
    or_divider: '或', code_label: '房間代碼', code_ph: '6 碼代碼', join_btn: '加入', guide_link: '使用說明', legal_link: '使用條款',
    contact_link: '社群',
  },
  reconnect: { heading: '連線已中斷，正在重新連線…', btn: '立即重新連線' },
  room: {
    role_guest: '成員', role_host: '房主', connecting: '連線中…', leave: '離開', mode_a: 'A 共享', mode_b: 'B 個人',
    mode_c: 'C 畫面分享', trim: '裁切', trim_confirm: '確定', trim_cancel: '取消',
  },
  guide: {
    snap: '貼齊參考線', hide: '隱藏參考', showing: '版面參考', show: '顯示參考',
    toast_unmatched: '有些位置還沒有人，參考圖顯示了他們的位置', image_failed: '還沒有預覽，已不帶圖片儲存',
  },
  roombg: {
    title: '房間背景', too_large: '圖片太大，即使用最低畫質也放不下', toast_offered: '已向房間提供你的背景',
    video_too_large: '影片超過 8 MB', video_too_long: '影片超過 30 秒', video_too_big: '影片超過 1920×1080', video_unreadable: '無法讀取影片',
  },
  roomitem: {
    add: '新增房間道具', you: '你', full: '最多可以放置 {n} 個道具', fail_type: '無法使用這種檔案類型', fail_size: '檔案太大',
    fail_side: '圖片尺寸太大', fail_url: '無法處理圖片', fail_decode: '無法讀取圖片', need_room: '請先進入房間', remove: '移除',
    reset_size: '原始大小',
  },
};
